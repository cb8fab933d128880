/*
 * Turns a filled hardware profile into its JSON reply. One table pairs each camel-case name with a
 * struct member, and to_json() hands the whole object to the core JSON writer. The order of the
 * field calls is the order of the members in the text, so moving a line changes the reply.
 */
#include "local_ai/hardware_profile_record.h"

namespace local_ai {

namespace cj = core::json;
using P = LocalLlmHardwareProfile;

const cj::Schema<P>& P::schema() {
  // Built on the first call and kept for the rest of the run. C++ runs the initialiser of a local
  // static once even when several threads arrive together, so callers need no lock.
  static const auto s =
      cj::Schema<P>("LocalLlmHardwareProfile")
          .field(cj::required("platform", &P::platform))
          .field(cj::required("architecture", &P::architecture))
          .field(cj::required("cpuModel", &P::cpu_model))
          .field(cj::required("logicalCpuCount", &P::logical_cpu_count))
          .field(cj::required("totalMemoryBytes", &P::total_memory_bytes))
          .field(cj::required("availableMemoryBytes", &P::available_memory_bytes))
          .field(cj::required("dedicatedGpuMemoryBytes", &P::dedicated_gpu_memory_bytes))
          .field(cj::required("sharedGpuMemoryBytes", &P::shared_gpu_memory_bytes))
          .field(cj::required("gpuBudgetBytes", &P::gpu_budget_bytes))
          .field(cj::required("gpuUsageBytes", &P::gpu_usage_bytes))
          .field(cj::required("gpuAdapterName", &P::gpu_adapter_name))
          .field(cj::required("gpuMemoryArchitecture", &P::gpu_memory_architecture))
          .field(cj::required("gpuMemoryKnown", &P::gpu_memory_known))
          .field(cj::required("effectiveGpuMemoryBytes", &P::effective_gpu_memory_bytes))
          .field(cj::required("belowMinimumGpuMemory", &P::below_minimum_gpu_memory))
          .field(cj::required("lowAvailableUnifiedMemory", &P::low_available_unified_memory))
          .field(cj::required("insufficientDedicatedGpuMemory", &P::insufficient_dedicated_gpu_memory))
          .field(cj::required("insufficientUnifiedMemory", &P::insufficient_unified_memory))
          .field(cj::required("localAiSupported", &P::local_ai_supported))
          .field(cj::required("capabilityTier", &P::capability_tier))
          .field(cj::optional("warning", &P::warning))
          .field(cj::required("contextTokens", &P::context_tokens))
          .field(cj::required("cpuThreads", &P::cpu_threads))
          .field(cj::required("gpuLayers", &P::gpu_layers))
          .field(cj::required("parallelSlots", &P::parallel_slots))
          .field(cj::required("kvCacheType", &P::kv_cache_type));
  // The reference points at the static, so a caller may keep it.
  return s;
}

// The two enumerations go out as the texts in their EnumNames tables, such as Uma as "uma"; a new
// enumerator needs an entry there too.
std::string P::to_json() const { return cj::to_text(*this); }

}  // namespace local_ai
