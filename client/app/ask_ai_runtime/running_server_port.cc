#include "ask_ai_runtime/running_server_port.h"

#include <chrono>

#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime/server_registry.h"

namespace ask_ai_runtime {

RunningServerPort running_server_port() {
  auto* registry = local_ai_runtime::server_registry_if_created();
  if (!registry) return {};
  auto registry_lock = registry->mu.try_lock();
  if (!registry_lock || !*registry_lock) return {};
  for (auto it = registry->entries.rbegin(); it != registry->entries.rend(); ++it) {
    if (it->state != local_ai_runtime::kServerLive) continue;
    auto server = it->server.lock();
    if (!server) continue;
    auto server_lock = server->mu.try_lock();
    if (!server_lock || !*server_lock) continue;
    if (!server->child) continue;
    // A zero deadline looks without waiting; an exited child is reaped here and passed over.
    auto running = server->child->wait(std::chrono::nanoseconds(0));
    if (!running || running->has_value()) continue;
    if (::ql_owns_loopback_listener(server->child->pid(), it->port) == 1)
      return {true, it->port};
  }
  return {};
}

}  // namespace ask_ai_runtime
