#pragma once
// Launch descriptions of the local language-model server, one per device candidate.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace local_ai_runtime {

inline constexpr const char* kAskAiCancelled = "Ask AI was cancelled";
// The server is never started with a larger context than this.
inline constexpr uint64_t kMaxLaunchContext = 16384;

// The part of a device's hardware profile that sizes a launch.
struct LaunchSizes {
  uint32_t cpu_threads = 2;
  std::string gpu_layers = "auto";
  uint64_t context_tokens = 0;
};

// Measures a device (a device query text, or none for the processor and the platform default).
using GpuMemoryCheck = std::function<LaunchSizes(std::optional<std::string_view> device_query)>;

struct NamedDevice {
  std::string name;
  std::string query;
};
struct ProcessorDevice {};
struct PlatformDefaultDevice {};
using DeviceCandidate = std::variant<NamedDevice, ProcessorDevice, PlatformDefaultDevice>;

struct LaunchCandidate {
  std::string label;
  std::vector<std::string> arguments;
  uint64_t context_limit = 0;
};

// The launch description of one candidate; fails with "Ask AI was cancelled" when `cancel` is set.
core::Result<LaunchCandidate> server_launch_candidate(const DeviceCandidate& candidate,
                                                      const GpuMemoryCheck& check_gpu_memory,
                                                      const core::CancelFlag* cancel);

// The launch descriptions of all candidates in order; the first cancellation ends the walk.
core::Result<std::vector<LaunchCandidate>> server_launch_candidates(std::span<const DeviceCandidate> candidates,
                                                                    const GpuMemoryCheck& check_gpu_memory,
                                                                    const core::CancelFlag* cancel);

}  // namespace local_ai_runtime
