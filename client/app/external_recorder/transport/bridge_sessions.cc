#include "external_recorder/transport/bridge_sessions.h"

namespace external_recorder::transport {

core::json::Value dispose_request(uint64_t token) { return core::json::Value{{"op", "dispose"}, {"session", token}}; }

void release_bridge_session(BridgeSessions& table, uint64_t token, const SubmitBridgeRequest& submit) {
  std::shared_ptr<void> dropped;
  if (auto guard = table.mu.lock()) {
    auto it = table.sessions.find(token);
    if (it != table.sessions.end()) {
      dropped = std::move(it->second);
      table.sessions.erase(it);
    }
  }
  dropped.reset();  // outside the lock
  if (submit) (void)submit(0, dispose_request(token));
}

}  // namespace external_recorder::transport
