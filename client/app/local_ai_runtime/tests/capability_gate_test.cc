/*
 * Tests how a resource probe becomes a hardware profile, and the helpers around that decision:
 * thread counts, the language server marker, the journalled report and backend plans. Most cases
 * build a synthetic probe with uma() or discrete(), pass it to decide_profile and compare tier,
 * memory, context size or warning, so they don't depend on the machine. One test probes the real
 * machine and holds only where its memory allows. The language server marker is process-wide
 * state, so its test expects no run to be alive when it starts.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/journal.h"
#include "local_ai_runtime/capability_gate.h"

namespace lar = local_ai_runtime;
using local_ai::CapabilityTier;
using local_ai::GpuMemoryArchitecture;

namespace {

// Unsigned 64-bit, so products such as 32 * GiB don't overflow an int.
constexpr uint64_t GiB = 1ull << 30;

// A unified-memory probe. Without gpu_free the GPU memory stays unknown; with it the budget is set
// and usage is left at its default, so the whole budget counts as free.
lar::ResourceProbe uma(uint64_t total, uint64_t available, std::optional<uint64_t> gpu_free = std::nullopt) {
  lar::ResourceProbe p;
  p.logical_cpu_count = 8;
  p.architecture = GpuMemoryArchitecture::Uma;
  p.memory_valid = true;
  p.total_memory_bytes = total;
  p.available_memory_bytes = available;
  if (gpu_free) {
    p.gpu_memory_known = true;
    p.gpu_budget_bytes = *gpu_free;
  }
  return p;
}

// A discrete-GPU probe. System memory is fixed at 32 GiB with 20 available, so results vary only
// with the GPU figures. A budget of 0 stands for no budget, which leaves the dedicated size to
// decide.
lar::ResourceProbe discrete(uint64_t dedicated, bool known, uint64_t budget = 0, uint64_t usage = 0) {
  lar::ResourceProbe p;
  p.logical_cpu_count = 8;
  p.architecture = GpuMemoryArchitecture::Discrete;
  p.memory_valid = true;
  p.total_memory_bytes = 32 * GiB;
  p.available_memory_bytes = 20 * GiB;
  p.dedicated_gpu_memory_bytes = dedicated;
  p.gpu_memory_known = known;
  p.gpu_budget_bytes = budget;
  p.gpu_usage_bytes = usage;
  return p;
}

TEST(CapabilityGate, DecisionTable) {
  // One probe and the profile expected from it; name only labels a failed check. In the rows
  // below, below is true only where known is true: memory that could not be measured is not
  // reported as too small.
  struct Row {
    const char* name;
    lar::ResourceProbe probe;
    CapabilityTier tier;
    bool known;
    bool below;
    std::optional<std::string> warning;
  };
  lar::ResourceProbe failed;  // a failed probe is all zero
  lar::ResourceProbe unknown_known = failed;
  unknown_known.gpu_memory_known = true;
  // These figures would do on a valid probe; clearing the flag alone must make the result
  // unsupported.
  lar::ResourceProbe uma_invalid = uma(32 * GiB, 20 * GiB, 4 * GiB);
  uma_invalid.memory_valid = false;
  // Memory in use counts as well as size: the busy discrete GPU has 8 GiB, above the 6 GB minimum,
  // but 8 - 4 = 4 GiB left makes it constrained. For unified memory with an unknown GPU, available
  // system memory decides between constrained and full.
  const std::vector<Row> rows = {
      {"failed probe", failed, CapabilityTier::Unsupported, false, false,
       "Could not verify this GPU memory architecture. Local CPU execution may be slower."},
      {"unknown, known flag", unknown_known, CapabilityTier::Unsupported, true, true,
       "Could not verify this GPU memory architecture. Local CPU execution may be slower."},
      {"uma, memory not valid", uma_invalid, CapabilityTier::Unsupported, true, true, std::nullopt},
      {"uma, 8 GiB total", uma(8 * GiB, 6 * GiB), CapabilityTier::Unsupported, false, false,
       "Local AI requires at least 16 GB of unified memory. This device has 8.0 GB."},
      {"uma, 8 GiB total, known and low", uma(8 * GiB, 6 * GiB, 2 * GiB), CapabilityTier::Unsupported, true, true,
       "Local AI requires at least 16 GB of unified memory. This device has 8.0 GB."},
      {"uma, unknown GPU, little available", uma(24 * GiB, 7 * GiB), CapabilityTier::Constrained, false, false,
       std::nullopt},
      {"uma, unknown GPU, plenty available (CPU-only Linux)", uma(32 * GiB, 28 * GiB), CapabilityTier::Full, false,
       false, std::nullopt},
      {"uma, known, low", uma(24 * GiB, 7 * GiB, 20 * GiB), CapabilityTier::Constrained, true, true, std::nullopt},
      {"uma, known, not low", uma(16 * GiB, 14 * GiB, 12 * GiB), CapabilityTier::Full, true, false, std::nullopt},
      {"discrete, unknown", discrete(4 * GiB, false), CapabilityTier::Unsupported, false, false, std::nullopt},
      {"discrete, 4 GiB", discrete(4 * GiB, true), CapabilityTier::Unsupported, true, true,
       "Local AI requires at least 6 GB of dedicated GPU memory. The selected GPU has 4.0 GB."},
      {"discrete, enough dedicated but busy", discrete(8 * GiB, true, 8 * GiB, 4 * GiB), CapabilityTier::Constrained,
       true, true, std::nullopt},
      {"discrete, 12 GiB", discrete(12 * GiB, true), CapabilityTier::Full, true, false, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto p = lar::decide_profile(row.probe);
    EXPECT_EQ(p.capability_tier, row.tier) << row.name;
    // A constrained machine still counts as supported; only the unsupported tier turns local AI
    // off.
    EXPECT_EQ(p.local_ai_supported, row.tier != CapabilityTier::Unsupported) << row.name;
    EXPECT_EQ(p.gpu_memory_known, row.known) << row.name;
    EXPECT_EQ(p.below_minimum_gpu_memory, row.below) << row.name;
    EXPECT_EQ(p.warning, row.warning) << row.name;
  }
}

TEST(CapabilityGate, EffectiveMemoryAndContextSizes) {
  // 24 GiB total, 7 available, 20 free GPU memory: reserve 2.4 GiB, effective 4.6 GiB.
  auto p = lar::decide_profile(uma(24 * GiB, 7 * GiB, 20 * GiB));
  // The reserve is a tenth of total memory, taken from what is available. The 20 GiB of free GPU
  // memory is larger than the remaining 4.6 GiB, so it doesn't limit the result. The integer
  // division is written as such to match to the byte.
  EXPECT_EQ(p.effective_gpu_memory_bytes, 7 * GiB - 24 * GiB / 10);
  EXPECT_TRUE(p.low_available_unified_memory);
  EXPECT_EQ(p.context_tokens, 32768u);

  struct Case {
    uint64_t effective;
    uint64_t tokens;
  };
  // The expected sizes start at 32768 and gain 4096 per whole GiB above 12, up to 65536. So 13 GiB
  // gives 36864, one byte less gives 32768, 14 GiB gives 40960, and 20 GiB reaches the ceiling
  // with 32768 + 8 * 4096, where 25 GiB stays.
  for (const Case c : {Case{13 * GiB, 36864}, Case{13 * GiB - 1, 32768}, Case{14 * GiB, 40960}, Case{20 * GiB, 65536},
                       Case{25 * GiB, 65536}}) {
    const auto d = lar::decide_profile(discrete(c.effective, true));
    EXPECT_EQ(d.effective_gpu_memory_bytes, c.effective);
    EXPECT_EQ(d.context_tokens, c.tokens) << c.effective;
  }
  // The budget, when there is one, wins over the dedicated figure; usage beyond it floors at 0.
  EXPECT_EQ(lar::decide_profile(discrete(12 * GiB, true, 10 * GiB, 3 * GiB)).effective_gpu_memory_bytes, 7 * GiB);
  // Usage above the budget must not wrap round in unsigned arithmetic, nor fall back to the 12 GiB
  // dedicated figure.
  EXPECT_EQ(lar::decide_profile(discrete(12 * GiB, true, 2 * GiB, 3 * GiB)).effective_gpu_memory_bytes, 0u);

  // Threads follow the processor count between 2 and 12; a count of 0, as in a failed probe, still
  // gives 2.
  for (auto [cpus, threads] : {std::pair{0u, 2u}, {1u, 2u}, {2u, 2u}, {3u, 3u}, {12u, 12u}, {32u, 12u}}) {
    auto probe = uma(32 * GiB, 28 * GiB);
    probe.logical_cpu_count = cpus;
    EXPECT_EQ(lar::decide_profile(probe).cpu_threads, threads) << cpus;
  }
}

TEST(CapabilityGate, AServerBesideTheOtherAtWorkTakesHalfTheProcessors) {
  // Half is taken of the processors, not of the capped count: 15 gives 15 / 2 = 7, where half of
  // 12 would be 6. The limits apply afterwards, so 30 gives 15 and then 12, and 1 gives 2.
  for (auto [cpus, alone, beside] : {std::tuple{1u, 2u, 2u}, {4u, 4u, 2u}, {5u, 5u, 2u}, {8u, 8u, 4u}, {15u, 12u, 7u},
                                     {30u, 12u, 12u}}) {
    EXPECT_EQ(lar::server_thread_count(cpus, false), alone) << cpus;
    EXPECT_EQ(lar::server_thread_count(cpus, true), beside) << cpus;
  }
  // The speech server's encoder has no ceiling of its own.
  for (auto [cpus, alone, beside] : {std::tuple{0u, 2u, 2u}, {1u, 2u, 2u}, {4u, 4u, 2u}, {8u, 8u, 4u}, {15u, 15u, 7u},
                                     {30u, 30u, 15u}}) {
    // The floor of 2 remains, so 4 processors shared still give 2 threads, while 30 give 30 alone
    // and 15 shared.
    EXPECT_EQ(lar::speech_server_thread_count(cpus, false), alone) << cpus;
    EXPECT_EQ(lar::speech_server_thread_count(cpus, true), beside) << cpus;
  }
  EXPECT_FALSE(lar::language_server_running());
  {
    // A run lasts as long as its object. Two overlap here because the end of the inner one must
    // not mark the language server as stopped while the outer one is alive.
    lar::LanguageServerRun first;
    {
      lar::LanguageServerRun second;
      EXPECT_TRUE(lar::language_server_running());
    }
    EXPECT_TRUE(lar::language_server_running()) << "one still runs";
  }
  EXPECT_FALSE(lar::language_server_running());
}

TEST(CapabilityGate, TheProfileNamesThisPlatformAndIsWrittenWhole) {
  auto probe = uma(32 * GiB, 28 * GiB);
  // Blanks and the newline at the ends must go, while the spaces inside the name stay.
  probe.cpu_brand = "  Example CPU @ 3.0GHz \n";
  probe.gpu_name = "unified GPU";
  const auto p = lar::decide_profile(probe);
  EXPECT_EQ(p.platform, "linux");
  EXPECT_EQ(p.cpu_model, "Example CPU @ 3.0GHz");
  EXPECT_EQ(p.gpu_layers, "auto");
  EXPECT_EQ(p.parallel_slots, 1u);
  EXPECT_EQ(p.kv_cache_type, "q8_0");
  const std::string text = p.to_json();
  // The searched pieces have no space after the colon, so they also pin the compact JSON form and
  // the camel-case keys.
  EXPECT_NE(text.find(R"("gpuMemoryArchitecture":"uma")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("capabilityTier":"full")"), std::string::npos) << text;
  // A missing warning is written as null, not left out.
  EXPECT_NE(text.find(R"("warning":null)"), std::string::npos) << text;
}

TEST(CapabilityGate, ThisMachinesProbeIsJudgedByItsMemory) {
  // The media core reports a machine without a discrete GPU as unified memory, GPU memory unknown.
  const auto probe = lar::probe_system_resources(std::nullopt);
  // Stops the test here, since the tier below means nothing without valid memory figures.
  ASSERT_TRUE(probe.memory_valid);
  EXPECT_EQ(probe.architecture, GpuMemoryArchitecture::Uma);
  EXPECT_FALSE(probe.gpu_memory_known);
  const auto p = lar::decide_profile(probe);
  // A smaller machine is rightly unsupported, so the tier is checked only from 16 GiB up.
  if (probe.total_memory_bytes >= 16 * GiB) {
    EXPECT_NE(p.capability_tier, CapabilityTier::Unsupported);
  }
}

TEST(CapabilityGate, TheReportJournalsTheTier) {
  // The capture must be in place before the report runs, or its event would be missed.
  runtime_journal::ScopedCapture journal;
  // The first callback fails on purpose: the report must still return a profile and journal the
  // tier.
  const auto p = lar::hardware_profile_report([]() -> core::Result<bool> { return core::fail("lookup failed"); },
                                              [] { return uma(8 * GiB, 6 * GiB); });
  EXPECT_EQ(p.capability_tier, CapabilityTier::Unsupported);
  const auto events = journal.sink().events_named("capability_tier_resolved");
  // Must stop the test on a mismatch, because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].module, "local-ai");
  EXPECT_EQ(events[0].fields["capability_tier"], "unsupported");
  // The failed lookup must leave no device-default event behind.
  EXPECT_TRUE(journal.sink().events_named("gemma_device_default").empty());
}

TEST(CapabilityGate, BackendPreferencesAndPlans) {
  using BP = lar::BackendPreference;
  // Matching is exact: other letter case, surrounding blanks, unknown names and empty text all
  // fall back to the automatic choice.
  for (auto [text, pref] : {std::pair{"cuda", BP::Cuda}, {"vulkan", BP::Vulkan}, {"cpu", BP::Cpu}, {"auto", BP::Auto},
                            {" CUDA ", BP::Auto}, {"Cpu", BP::Auto}, {"VULKAN", BP::Auto}, {" cpu", BP::Auto},
                            {"metal", BP::Auto}, {"", BP::Auto}})
    EXPECT_EQ(lar::parse_backend_preference(std::string_view(text)), pref) << text;
  EXPECT_EQ(lar::parse_backend_preference(std::nullopt), BP::Auto);

  // Each plan is just its backend's name, which shows which backends were planned and in what
  // order.
  const lar::PlanBuilder<std::string> build = [](lar::InferenceBackend b) -> core::Result<std::string> {
    return std::string(lar::backend_name(b));
  };
  EXPECT_EQ(*lar::llm_backend_plans<std::string>(BP::Auto, build, nullptr), std::vector<std::string>{"platform-default"});
  EXPECT_EQ(*lar::llm_backend_plans<std::string>(BP::Cpu, build, nullptr), std::vector<std::string>{"cpu"});
  // An explicitly chosen backend that can't run here is an error, not a quiet move to the cpu. The
  // null last argument means there is no cancel flag to watch.
  EXPECT_EQ(lar::llm_backend_plans<std::string>(BP::Cuda, build, nullptr).error().message,
            "The selected cuda backend is not supported on this platform; fallback is disabled");
  core::CancelFlag cancelled;
  // Raised before the call, so the cancellation text must win although the same plan succeeds
  // above.
  cancelled.cancel();
  EXPECT_EQ(lar::llm_backend_plans<std::string>(BP::Auto, build, &cancelled).error().message, "Ask AI was cancelled");
}

}  // namespace
