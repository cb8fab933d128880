#pragma once
// For the AI service status: the loopback port of a local language-model server that is running
// and listening. Never waits for a lock, so a status query cannot hang behind a server that is
// starting or stopping.
#include <cstdint>

namespace ask_ai_runtime {

struct RunningServerPort {
  bool found = false;
  uint16_t port = 0;  // meaningful only when found
  bool operator==(const RunningServerPort&) const = default;
};

// The newest live server whose child still runs and owns its port; found = false when there is
// none, when the registry was never created, or when its lock or the child's is held elsewhere.
RunningServerPort running_server_port();

class RuntimeChildRegistry;
RunningServerPort running_server_port(RuntimeChildRegistry& registry);

}  // namespace ask_ai_runtime
