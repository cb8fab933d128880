/*
 * Turns the registry's optional port into a found flag and a port, without creating the process's
 * registry just to answer a query.
 */
#include "ask_ai_runtime/running_server_port.h"

#include "ask_ai_runtime/child_registry.h"

namespace ask_ai_runtime {

RunningServerPort running_server_port(RuntimeChildRegistry& registry) {
  auto port = registry.newest_listening_port();
  if (!port) return {};
  return {true, *port};
}

RunningServerPort running_server_port() {
  auto* registry = program_child_registry_if_created();
  if (!registry) return {};
  return running_server_port(*registry);
}

}  // namespace ask_ai_runtime
