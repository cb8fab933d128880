#pragma once
// The reply of `get_local_llm_hardware_profile`: what this machine offers local language models
// and the server settings chosen for it. Written only (compact, 26 camel-case members, always all
// present, `warning` null when there is none); the program never reads it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record.h"

namespace local_ai {

enum class GpuMemoryArchitecture { Unknown, Discrete, Uma };
enum class CapabilityTier { Unsupported, Constrained, Full };

struct LocalLlmHardwareProfile {
  std::string platform;
  std::string architecture;
  std::string cpu_model;
  uint32_t logical_cpu_count = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  uint64_t dedicated_gpu_memory_bytes = 0;
  uint64_t shared_gpu_memory_bytes = 0;
  uint64_t gpu_budget_bytes = 0;
  uint64_t gpu_usage_bytes = 0;
  std::string gpu_adapter_name;
  GpuMemoryArchitecture gpu_memory_architecture = GpuMemoryArchitecture::Unknown;
  bool gpu_memory_known = false;
  uint64_t effective_gpu_memory_bytes = 0;
  bool below_minimum_gpu_memory = false;
  bool low_available_unified_memory = false;
  bool insufficient_dedicated_gpu_memory = false;
  bool insufficient_unified_memory = false;
  bool local_ai_supported = false;
  CapabilityTier capability_tier = CapabilityTier::Unsupported;
  std::optional<std::string> warning;
  uint64_t context_tokens = 0;
  uint32_t cpu_threads = 0;
  std::string gpu_layers;  // the server's setting, as text
  uint32_t parallel_slots = 0;
  std::string kv_cache_type;

  static const core::json::Schema<LocalLlmHardwareProfile>& schema();
  // The reply body.
  std::string to_json() const;
};

}  // namespace local_ai

template <>
struct core::json::EnumNames<local_ai::GpuMemoryArchitecture> {
  static constexpr std::pair<local_ai::GpuMemoryArchitecture, std::string_view> names[] = {
      {local_ai::GpuMemoryArchitecture::Unknown, "unknown"},
      {local_ai::GpuMemoryArchitecture::Discrete, "discrete"},
      {local_ai::GpuMemoryArchitecture::Uma, "uma"}};
};

template <>
struct core::json::EnumNames<local_ai::CapabilityTier> {
  static constexpr std::pair<local_ai::CapabilityTier, std::string_view> names[] = {
      {local_ai::CapabilityTier::Unsupported, "unsupported"},
      {local_ai::CapabilityTier::Constrained, "constrained"},
      {local_ai::CapabilityTier::Full, "full"}};
};
