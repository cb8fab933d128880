#pragma once
// The Bluetooth bridge's session table and the release of one session: the entry leaves the table
// (unless the table's lock is poisoned, which stays so) and the bridge is told to dispose of the
// session. A release never fails.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"

namespace external_recorder::transport {

// The recorder transport's request path (request id, request).
using SubmitBridgeRequest = std::function<core::Status(uint64_t request_id, const core::json::Value& request)>;

struct BridgeSessions {
  core::PoisonableMutex mu;
  std::map<uint64_t, std::shared_ptr<void>> sessions;  // guarded by mu; token -> session state
};

// {"op":"dispose","session":token}
core::json::Value dispose_request(uint64_t token);

void release_bridge_session(BridgeSessions& table, uint64_t token, const SubmitBridgeRequest& submit);

}  // namespace external_recorder::transport
