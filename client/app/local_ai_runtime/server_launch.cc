/*
 * Sizes each device candidate through the caller's memory check and builds the label, argument
 * list and context limit the language server would be launched with; no process is started here.
 */
#include "local_ai_runtime/server_launch.h"

#include <algorithm>

namespace local_ai_runtime {

core::Result<LaunchCandidate> server_launch_candidate(const DeviceCandidate& candidate,
                                                      const GpuMemoryCheck& check_gpu_memory,
                                                      const core::CancelFlag* cancel) {
  // Tested before the measurement, so a cancelled walk measures no further device; a null `cancel`
  // means the walk cannot be cancelled.
  if (cancel && cancel->cancelled()) return core::fail(kAskAiCancelled);
  const auto* named = std::get_if<NamedDevice>(&candidate);
  LaunchSizes sizes = check_gpu_memory(named ? std::optional<std::string_view>(named->query) : std::nullopt);

  LaunchCandidate out;
  // The list ends on an option still lacking its value, so each branch below must append the layer
  // count first.
  out.arguments = {"--threads", std::to_string(sizes.cpu_threads), "--n-gpu-layers"};
  if (named) {
    out.label = named->name;
    out.arguments.insert(out.arguments.end(), {sizes.gpu_layers, "--device", named->name, "--main-gpu", "0"});
  } else if (std::holds_alternative<ProcessorDevice>(candidate)) {
    out.label = "CPU";
    // The measured layer count is ignored here: zero layers and no device keep the model on the
    // processor.
    out.arguments.insert(out.arguments.end(), {"0", "--device", "none"});
  } else {
    out.label = "platform-default";
    out.arguments.push_back(sizes.gpu_layers);
  }
  // A measured 32768 becomes 16384, while 8192 stays as it is.
  out.context_limit = std::min(sizes.context_tokens, kMaxLaunchContext);
  return out;
}

core::Result<std::vector<LaunchCandidate>> server_launch_candidates(std::span<const DeviceCandidate> candidates,
                                                                    const GpuMemoryCheck& check_gpu_memory,
                                                                    const core::CancelFlag* cancel) {
  std::vector<LaunchCandidate> out;
  for (const auto& candidate : candidates) out.push_back(TRY(server_launch_candidate(candidate, check_gpu_memory, cancel)));
  return out;
}

}  // namespace local_ai_runtime
