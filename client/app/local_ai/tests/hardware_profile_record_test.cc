// The hardware profile reply: all 26 members in order, enumerations as texts, sizes as integers.
#include "local_ai/hardware_profile_record.h"

#include <gtest/gtest.h>

namespace local_ai {
namespace {

// A profile with a value for each member except `warning`, which stays unset so that the null case
// is covered. Tests change single members of their own copy.
LocalLlmHardwareProfile profile() {
  LocalLlmHardwareProfile p;
  p.platform = "linux";
  p.architecture = "x86_64";
  // The inner quotes have to come out escaped in the JSON text.
  p.cpu_model = "AMD Ryzen 7 \"Pro\"";
  p.logical_cpu_count = 16;
  p.total_memory_bytes = 34359738368ull;
  p.available_memory_bytes = 17179869184ull;
  // A zero size is still written as 0, not left out.
  p.dedicated_gpu_memory_bytes = 0;
  p.shared_gpu_memory_bytes = 25769803776ull;
  // The largest 64-bit unsigned value, 2^64 - 1. It comes out digit for digit only if sizes are
  // never passed through a double, which would round it to ...616, or a signed integer, which
  // would give -1.
  p.gpu_budget_bytes = 18446744073709551615ull;
  p.gpu_usage_bytes = 1;
  p.gpu_adapter_name = "Integrated";
  p.gpu_memory_architecture = GpuMemoryArchitecture::Uma;
  p.gpu_memory_known = true;
  p.effective_gpu_memory_bytes = 25769803776ull;
  p.below_minimum_gpu_memory = false;
  p.low_available_unified_memory = true;
  p.insufficient_dedicated_gpu_memory = false;
  p.insufficient_unified_memory = false;
  p.local_ai_supported = true;
  p.capability_tier = CapabilityTier::Constrained;
  p.context_tokens = 8192;
  p.cpu_threads = 8;
  // Text, so it keeps its quotes in the reply, unlike the plain number beside it in
  // `parallelSlots`.
  p.gpu_layers = "999";
  p.parallel_slots = 1;
  p.kv_cache_type = "q8_0";
  return p;
}

TEST(HardwareProfileRecord, WritesEveryMemberInOrder) {
  // Compares the whole text, so a renamed, moved or missing member fails here, and so does added
  // white space.
  EXPECT_EQ(
      profile().to_json(),
      R"({"platform":"linux","architecture":"x86_64","cpuModel":"AMD Ryzen 7 \"Pro\"","logicalCpuCount":16,)"
      R"("totalMemoryBytes":34359738368,"availableMemoryBytes":17179869184,"dedicatedGpuMemoryBytes":0,)"
      R"("sharedGpuMemoryBytes":25769803776,"gpuBudgetBytes":18446744073709551615,"gpuUsageBytes":1,)"
      R"("gpuAdapterName":"Integrated","gpuMemoryArchitecture":"uma","gpuMemoryKnown":true,)"
      R"("effectiveGpuMemoryBytes":25769803776,"belowMinimumGpuMemory":false,)"
      R"("lowAvailableUnifiedMemory":true,"insufficientDedicatedGpuMemory":false,)"
      R"("insufficientUnifiedMemory":false,"localAiSupported":true,"capabilityTier":"constrained",)"
      R"("warning":null,"contextTokens":8192,"cpuThreads":8,"gpuLayers":"999","parallelSlots":1,)"
      R"("kvCacheType":"q8_0"})");
}

TEST(HardwareProfileRecord, WritesTheWarningAndEveryEnumerationAsText) {
  auto p = profile();
  p.warning = "Only 8 GB available";
  p.capability_tier = CapabilityTier::Unsupported;
  p.gpu_memory_architecture = GpuMemoryArchitecture::Discrete;
  const std::string text = p.to_json();
  // The searched text spans two members, so it also checks that the warning directly follows the
  // tier.
  EXPECT_NE(text.find(R"("capabilityTier":"unsupported","warning":"Only 8 GB available",)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("gpuMemoryArchitecture":"discrete")"), std::string::npos);
  // Together with Constrained and Uma in the test above, these last two values complete both
  // enumerations.
  p.capability_tier = CapabilityTier::Full;
  p.gpu_memory_architecture = GpuMemoryArchitecture::Unknown;
  EXPECT_NE(p.to_json().find(R"("gpuMemoryArchitecture":"unknown")"), std::string::npos);
  EXPECT_NE(p.to_json().find(R"("capabilityTier":"full")"), std::string::npos);
}

}  // namespace
}  // namespace local_ai
