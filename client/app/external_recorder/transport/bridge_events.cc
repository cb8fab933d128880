#include "external_recorder/transport/bridge_events.h"

#include <functional>
#include <mutex>
#include <string>

#include "external_recorder/transport/bridge_channel.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::transport {

int32_t on_bridge_event(uint64_t /*handle*/, uint64_t request_id, uint64_t session, int32_t kind,
                        const uint8_t* data, intptr_t len) {
  auto* bridge = external_recorder::transport::shared_bluetooth_bridge_if_created();
  if (bridge == nullptr) return 0;
  if (len < 0 || len > kMaxBridgeMessageBytes || (len > 0 && data == nullptr)) {
    bridge->routing_failed.store(true);
    return 0;
  }
  switch (kind) {
    case 1:
    case 2: {
      std::function<void(int32_t, std::string)> done;
      {
        // Held by others only for a table look-up: contention is no routing failure; a table
        // whose holder failed is.
        auto lock = bridge->mu.lock();
        if (!lock) {
          bridge->routing_failed.store(true);
          return 0;
        }
        auto it = bridge->waiting.find(std::to_string(request_id));
        if (it == bridge->waiting.end()) return 1;  // nobody waits any more: dropped
        done = std::move(it->second);
        bridge->waiting.erase(it);
      }
      // The completion runs outside the table's lock: it may start the next request.
      done(kind, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
      return 1;
    }
    default:
      return route_session_event(session, kind,
                                 std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  }
}

}  // namespace external_recorder::transport
