/*
 * Turns a probe of processor, memory and GPU into a hardware profile with a capability tier, and
 * supplies thread counts and backend choices for local model servers. The probe is copied into a
 * plain record, reduced to one figure of usable GPU memory, and judged by thresholds that differ
 * for discrete and unified memory. The entry points differ mainly in where the probe comes from
 * and whether the tier is journalled. The only shared state is an atomic count of running language
 * servers.
 */
#include "local_ai_runtime/capability_gate.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "media_core_binding/media_ops.h"

namespace local_ai_runtime {
namespace {

using local_ai::CapabilityTier;
using local_ai::GpuMemoryArchitecture;

constexpr uint64_t kGiB = 1ull << 30;
// Serves two tests: against the installed memory of a discrete card, where falling short rules
// local AI out, and against the memory usable now, where it only lowers the tier.
constexpr uint64_t kMinimumGpuMemory = 6 * kGiB;
constexpr uint64_t kMinimumUnifiedMemory = 16 * kGiB;

// Stops at zero because usage can exceed the budget; plain unsigned subtraction would wrap to a
// huge amount and pass every threshold.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string tier_name(CapabilityTier t) {
  switch (t) {
    case CapabilityTier::Unsupported: return "unsupported";
    case CapabilityTier::Constrained: return "constrained";
    case CapabilityTier::Full: return "full";
  }
  return "unsupported";
}

// The memory a model could use now, as opposed to what is installed. A discrete card without a
// budget falls back to its dedicated size, and an unknown architecture yields 0 so that it cannot
// pass a minimum.
uint64_t effective_memory(const ResourceProbe& p) {
  switch (p.architecture) {
    case GpuMemoryArchitecture::Discrete:
      return p.gpu_budget_bytes != 0 ? minus(p.gpu_budget_bytes, p.gpu_usage_bytes) : p.dedicated_gpu_memory_bytes;
    case GpuMemoryArchitecture::Uma: {
      // A tenth of the total, but at least 2 GiB, is held back for the rest of the system. With 16
      // GiB in total and 10 available the reserve is 2 and 8 remain; with 40 in total it would be
      // 4.
      const uint64_t reserve = std::max<uint64_t>(p.total_memory_bytes / 10, 2 * kGiB);
      const uint64_t from_memory = minus(p.available_memory_bytes, reserve);
      // Without a GPU budget (no GPU reports one) the memory alone decides.
      if (!p.gpu_memory_known && p.gpu_budget_bytes == 0) return from_memory;
      // On unified memory the GPU draws on the same pool as the system, so the tighter limit
      // holds. With 12 GiB of budget left but 5 after the reserve, the result is 5.
      return std::min(minus(p.gpu_budget_bytes, p.gpu_usage_bytes), from_memory);
    }
    case GpuMemoryArchitecture::Unknown: return 0;
  }
  return 0;
}

std::string gib_text(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / kGiB); }

}  // namespace

// A failed query gives the default record, whose unknown architecture makes `decide_profile`
// answer unsupported, so callers need no separate error path.
ResourceProbe probe_system_resources(std::optional<std::string_view> adapter_name) {
  const auto queried = media_core::query_system_resources(
      adapter_name ? std::optional<std::string>(std::string(*adapter_name)) : std::nullopt);
  ResourceProbe p;
  // Without the media library nothing is known, as when the query fails.
  if (!queried) return p;
  const SystemResources& raw = *queried;
  p.logical_cpu_count = raw.logical_cpu_count;
  p.total_memory_bytes = raw.total_memory_bytes;
  p.available_memory_bytes = raw.available_memory_bytes;
  p.dedicated_gpu_memory_bytes = raw.gpu_dedicated_bytes;
  p.shared_gpu_memory_bytes = raw.gpu_shared_bytes;
  p.gpu_budget_bytes = raw.gpu_budget_bytes;
  p.gpu_usage_bytes = raw.gpu_usage_bytes;
  p.memory_valid = raw.memory_valid != 0;
  p.gpu_memory_known = raw.gpu_memory_valid != 0;
  p.architecture = raw.gpu_memory_kind == 1   ? GpuMemoryArchitecture::Discrete
                   : raw.gpu_memory_kind == 2 ? GpuMemoryArchitecture::Uma
                                              : GpuMemoryArchitecture::Unknown;
  // The length is capped at the size of the array, so a name that fills it without a closing zero
  // is not read past its end.
  p.gpu_name.assign(raw.gpu_name, strnlen(raw.gpu_name, sizeof raw.gpu_name));
  p.cpu_brand.assign(raw.cpu_brand, strnlen(raw.cpu_brand, sizeof raw.cpu_brand));
  return p;
}

// Copies the probe, derives the launch sizes, then picks the tier. The launch sizes are filled in
// even for an unsupported machine, so callers must look at `local_ai_supported` rather than at the
// sizes.
local_ai::LocalLlmHardwareProfile decide_profile(const ResourceProbe& p) {
  local_ai::LocalLlmHardwareProfile out;
  out.platform = core::paths::platform_os();
  out.architecture = core::paths::platform_arch();
  out.cpu_model = std::string(core::unicode::trim(core::unicode::sanitize_utf8(p.cpu_brand)));
  out.logical_cpu_count = p.logical_cpu_count;
  out.total_memory_bytes = p.total_memory_bytes;
  out.available_memory_bytes = p.available_memory_bytes;
  out.dedicated_gpu_memory_bytes = p.dedicated_gpu_memory_bytes;
  out.shared_gpu_memory_bytes = p.shared_gpu_memory_bytes;
  out.gpu_budget_bytes = p.gpu_budget_bytes;
  out.gpu_usage_bytes = p.gpu_usage_bytes;
  out.gpu_adapter_name = core::unicode::sanitize_utf8(p.gpu_name);
  out.gpu_memory_architecture = p.architecture;

  const uint64_t effective = effective_memory(p);
  out.effective_gpu_memory_bytes = effective;
  const bool unknown = p.architecture == GpuMemoryArchitecture::Unknown;
  const bool unified = p.architecture == GpuMemoryArchitecture::Uma;
  const bool discrete = p.architecture == GpuMemoryArchitecture::Discrete;
  // From 13 GiB the context grows by 4096 tokens for each whole GiB: 13 gives 36864, 16 gives
  // 49152, and 20 reaches the cap of 65536. The formula would give 32768 at 12, so the fixed value
  // below 13 joins it without a jump; the branch also keeps the subtraction from wrapping for
  // small amounts.
  if (unknown || effective < 13 * kGiB) out.context_tokens = 32768;
  else out.context_tokens = std::min<uint64_t>((effective / kGiB) * 4096 - 16384, 65536);
  out.cpu_threads = server_thread_count(p.logical_cpu_count, false);
  out.gpu_layers = "auto";
  out.parallel_slots = 1;
  out.kv_cache_type = "q8_0";

  const bool low = effective < kMinimumGpuMemory;
  const bool known = p.gpu_memory_known;
  // Looks at installed memory, not at what is free. A card with 8 GiB of which 3 are in use is not
  // insufficient, but its 5 usable GiB make it constrained.
  out.insufficient_dedicated_gpu_memory = discrete && known && p.dedicated_gpu_memory_bytes < kMinimumGpuMemory;
  out.insufficient_unified_memory = unified && p.memory_valid && p.total_memory_bytes < kMinimumUnifiedMemory;
  // Needs only valid system memory figures, not a known GPU, because unified machines can be
  // judged without a GPU budget.
  out.low_available_unified_memory = unified && p.memory_valid && low;

  // Sets the tier and the fields that must agree with it in one place, so that no branch can leave
  // support or the warning out of step.
  auto set = [&](CapabilityTier tier, bool gpu_known, bool below, std::optional<std::string> warning) {
    out.capability_tier = tier;
    out.local_ai_supported = tier != CapabilityTier::Unsupported;
    out.gpu_memory_known = gpu_known;
    out.below_minimum_gpu_memory = below;
    out.warning = std::move(warning);
  };
  // `known` is passed twice because the usable memory is 0 here: the machine is below the minimum
  // whenever its GPU figures are valid at all.
  if (unknown) {
    set(CapabilityTier::Unsupported, known, known,
        "Could not verify this GPU memory architecture. Local CPU execution may be slower.");
  } else if (unified) {
    // The order matters: invalid figures are ruled out before the total is compared or quoted in a
    // warning. After that, a total under 16 GiB refuses the machine, while low usable memory only
    // constrains it. With GPU memory unknown, `below_minimum_gpu_memory` stays false even when the
    // tier is constrained.
    if (!p.memory_valid) set(CapabilityTier::Unsupported, known, known && low, std::nullopt);
    else if (out.insufficient_unified_memory)
      set(CapabilityTier::Unsupported, known, known && low,
          "Local AI requires at least 16 GB of unified memory. This device has " + gib_text(p.total_memory_bytes) +
              " GB.");
    else if (!known) set(out.low_available_unified_memory ? CapabilityTier::Constrained : CapabilityTier::Full, false, false, std::nullopt);
    else set(low ? CapabilityTier::Constrained : CapabilityTier::Full, true, low, std::nullopt);
  } else {
    // Unlike unified memory, a discrete card with unknown memory is refused, since system memory
    // says nothing about what the card can hold.
    if (!known) set(CapabilityTier::Unsupported, false, false, std::nullopt);
    else if (out.insufficient_dedicated_gpu_memory)
      set(CapabilityTier::Unsupported, true, low,
          "Local AI requires at least 6 GB of dedicated GPU memory. The selected GPU has " +
              gib_text(p.dedicated_gpu_memory_bytes) + " GB.");
    else set(low ? CapabilityTier::Constrained : CapabilityTier::Full, true, low, std::nullopt);
  }
  return out;
}

local_ai::LocalLlmHardwareProfile check_gpu_memory(std::optional<std::string_view> adapter_name) {
  return decide_profile(probe_system_resources(adapter_name));
}

namespace {
void record_tier(CapabilityTier tier) {
  runtime_journal::record("local-ai", "capability_tier_resolved", {{"capability_tier", tier_name(tier)}});
}
}  // namespace

CapabilityTier resolve_capability_tier() {
  const auto profile = check_gpu_memory(std::nullopt);
  record_tier(profile.capability_tier);
  return profile.capability_tier;
}

// The install check runs first and affects only the journal; its failure does not stop the
// profile. `probe` is called without a test, so it must hold a callable.
local_ai::LocalLlmHardwareProfile hardware_profile_report(const std::function<core::Result<bool>()>& llm_installed,
                                                          const std::function<ResourceProbe()>& probe) {
  if (llm_installed) {
    auto installed = llm_installed();
    if (installed && *installed)
      runtime_journal::record_at_level("local-ai", "gemma_device_default", {{"backend", "cpu"}, {"provider", "local"}},
                                       "info");
  }
  auto profile = decide_profile(probe());
  record_tier(profile.capability_tier);
  return profile;
}

// Halving comes before the clamp: 16 processors give 12, or 8 beside other work, while 32 give 12
// either way. A count of 0 from a failed probe becomes 2.
uint32_t server_thread_count(uint32_t processors, bool other_at_work) {
  return std::clamp<uint32_t>(other_at_work ? processors / 2 : processors, 2, 12);
}

// Only the lower bound applies: 32 processors give 32, or 16 beside other work, and 3 shared give
// 1, raised to 2.
uint32_t speech_server_thread_count(uint32_t processors, bool other_at_work) {
  return std::max<uint32_t>(other_at_work ? processors / 2 : processors, 2);
}

namespace {
// A count rather than a flag, so that when two runs overlap, the end of one does not hide the
// other. Relaxed order is enough because no other data is published through it.
std::atomic<uint32_t> g_language_servers{0};
}  // namespace

// The constructor and destructor form the pair that keeps the count balanced, which is why the
// class cannot be copied: a copy would subtract without having added.
LanguageServerRun::LanguageServerRun() { g_language_servers.fetch_add(1, std::memory_order_relaxed); }
LanguageServerRun::~LanguageServerRun() { g_language_servers.fetch_sub(1, std::memory_order_relaxed); }
bool language_server_running() { return g_language_servers.load(std::memory_order_relaxed) != 0; }

BackendPreference parse_backend_preference(std::optional<std::string_view> text) {
  if (!text) return BackendPreference::Auto;
  // Byte for byte: "CPU" or " cpu " is not a setting this program wrote.
  const std::string_view v = *text;
  if (v == "cuda") return BackendPreference::Cuda;
  if (v == "vulkan") return BackendPreference::Vulkan;
  if (v == "cpu") return BackendPreference::Cpu;
  return BackendPreference::Auto;
}

std::string_view preference_name(BackendPreference preference) {
  switch (preference) {
    case BackendPreference::Cuda: return "cuda";
    case BackendPreference::Vulkan: return "vulkan";
    case BackendPreference::Cpu: return "cpu";
    case BackendPreference::Auto: break;
  }
  return "auto";
}

std::string_view backend_name(InferenceBackend backend) {
  switch (backend) {
    case InferenceBackend::Cuda: return "cuda";
    case InferenceBackend::Vulkan: return "vulkan";
    case InferenceBackend::Cpu: return "cpu";
    case InferenceBackend::PlatformDefault: return "platform-default";
  }
  return "platform-default";
}

// Auto and cpu each give exactly one candidate. An explicit GPU choice fails instead of quietly
// running elsewhere, and `llm_backend_plans` passes that error on before building any plan.
core::Result<std::vector<InferenceBackend>> backend_candidates(BackendPreference preference) {
  switch (preference) {
    case BackendPreference::Auto: return std::vector{InferenceBackend::PlatformDefault};
    case BackendPreference::Cpu: return std::vector{InferenceBackend::Cpu};
    case BackendPreference::Cuda:
    case BackendPreference::Vulkan:
      return core::fail(fmt::format("The selected {} backend is not supported on this platform; fallback is disabled",
                                    preference == BackendPreference::Cuda ? "cuda" : "vulkan"));
  }
  return std::vector{InferenceBackend::PlatformDefault};
}

}  // namespace local_ai_runtime
