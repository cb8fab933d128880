#pragma once
// The program's side of the capture library's recorder Bluetooth bridge: the callback through
// which the library hands over replies and session events.
#include <cstdint>

namespace external_recorder::transport {

// Largest message the bridge takes; a longer one is refused and marks the routing as failed.
inline constexpr intptr_t kMaxBridgeMessageBytes = 65'536;

// Kinds 1 (a JSON reply) and 2 (an error text) complete the request waiting under `request_id`; a
// reply nobody waits for is dropped. Kinds 3 to 7 belong to the session `session`. Returns 1 when
// the message was taken, 0 otherwise: before the bridge's shared state exists, for an oversized
// message or a length without data, for a session that does not exist and for an unknown kind.
// The oversized case also sets the bridge's routing-failure flag. The tables are held by others
// only for instants, so a busy table is waited for, never counted as a failure.
int32_t on_bridge_event(uint64_t handle, uint64_t request_id, uint64_t session, int32_t kind,
                        const uint8_t* data, intptr_t len);

}  // namespace external_recorder::transport
