#pragma once
// The capability gate: from one probe of the machine, how much local AI it carries (tier,
// warning) and the launch sizes of the language-model server. The decision is a pure function of
// the probe (`decide_profile`); the other operations add the probe and the journal.
//
// Linux: a machine without a discrete GPU is the unified-memory case with GPU memory unknown (its
// processor and memory run the models). No GPU budget exists there, so the budget term of the
// unified formula is left out and the machine is judged by its memory alone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "local_ai/hardware_profile_record.h"

namespace local_ai_runtime {

// The resource probe, field for field; a failed probe is all zero.
struct ResourceProbe {
  uint32_t logical_cpu_count = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  uint64_t dedicated_gpu_memory_bytes = 0;
  uint64_t shared_gpu_memory_bytes = 0;
  uint64_t gpu_budget_bytes = 0;
  uint64_t gpu_usage_bytes = 0;
  bool memory_valid = false;
  bool gpu_memory_known = false;
  local_ai::GpuMemoryArchitecture architecture = local_ai::GpuMemoryArchitecture::Unknown;
  std::string gpu_name;
  std::string cpu_brand;
};

// The media core's probe (for the named adapter when given).
ResourceProbe probe_system_resources(std::optional<std::string_view> adapter_name);

local_ai::LocalLlmHardwareProfile decide_profile(const ResourceProbe& probe);

// Probe, then decide. No events.
local_ai::LocalLlmHardwareProfile check_gpu_memory(std::optional<std::string_view> adapter_name);

// The profile without an adapter, journalled as "capability_tier_resolved".
local_ai::CapabilityTier resolve_capability_tier();

// Body of `get_local_llm_hardware_profile`. `llm_installed` tells whether the language-model
// runtime is installed (an error counts as not); it only decides one log line.
local_ai::LocalLlmHardwareProfile hardware_profile_report(
    const std::function<core::Result<bool>()>& llm_installed,
    const std::function<ResourceProbe()>& probe = [] { return probe_system_resources(std::nullopt); });

// The threads of a local server: the processors this process may run on (its affinity, which a
// container or taskset narrows below the machine's count), at least 2. The language-model server
// takes 12 at most, the best measured for its memory-bound decoding; the speech server's encoder
// keeps gaining up to the last processor (15 against 12 on 15 processors: 1.15x faster), so its
// count has no such ceiling. The inference queue runs one local model job at a time, so the two
// servers compute at once only beside live work; a server that starts while the other is at work
// takes half, so that the two ask for one and a half times the processors rather than twice.
uint32_t server_thread_count(uint32_t processors, bool other_at_work);
uint32_t speech_server_thread_count(uint32_t processors, bool other_at_work);

// Held while a language-model server's child runs; such children run only while in use, so one
// running is the language model at work for the speech server's count.
class LanguageServerRun {
 public:
  LanguageServerRun();
  ~LanguageServerRun();
  LanguageServerRun(const LanguageServerRun&) = delete;
  LanguageServerRun& operator=(const LanguageServerRun&) = delete;
};
bool language_server_running();

// The user's compute backend setting (`backend` of local-models.json).
enum class BackendPreference : uint8_t { Auto = 0, Cuda = 1, Vulkan = 2, Cpu = 3 };
// Exactly "cuda", "vulkan" or "cpu" (case-sensitive, untrimmed); anything else is auto.
BackendPreference parse_backend_preference(std::optional<std::string_view> text);
// The setting as messages name it: "auto", "cuda", "vulkan" or "cpu".
std::string_view preference_name(BackendPreference preference);

// The backend the server runs on.
enum class InferenceBackend : uint8_t { Cuda = 0, Vulkan = 1, Cpu = 2, PlatformDefault = 3 };
inline constexpr uint8_t kNoBackend = 4;
std::string_view backend_name(InferenceBackend backend);

// What to try for a preference: auto the platform default, cpu the processor; cuda and vulkan are
// refused, there is no automatic fallback between backends here.
core::Result<std::vector<InferenceBackend>> backend_candidates(BackendPreference preference);

// The language-model server's launch plans: one candidate turned into a plan by `build`.
template <typename Plan>
using PlanBuilder = std::function<core::Result<Plan>(InferenceBackend)>;
template <typename Plan>
core::Result<std::vector<Plan>> llm_backend_plans(BackendPreference preference, const PlanBuilder<Plan>& build,
                                                  const core::CancelFlag* cancelled) {
  if (cancelled && cancelled->cancelled()) return core::fail("Ask AI was cancelled");
  auto candidates = TRY(backend_candidates(preference));
  std::vector<Plan> plans;
  for (InferenceBackend b : candidates) plans.push_back(TRY(build(b)));
  return plans;
}

}  // namespace local_ai_runtime
