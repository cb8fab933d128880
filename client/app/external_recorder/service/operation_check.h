#pragma once
// The question every failed recorder operation asks before it keeps or tears down the session:
// did the Bluetooth link survive? Known answers come without asking the recorder (no session, a
// reply still expected, half a reply buffered, a failed session); otherwise one status query
// under 2 s decides. Each call journals one `operation_wire_result` line and, when the link is
// retained, republishes the connected state with the operation's error (cleared when it was a
// cancellation). It never fails and never disconnects; the caller holds the operation and the
// link and decides what a lost link means.
#include <chrono>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace external_recorder {
class RecorderService;
namespace transport {
struct RecorderLink;
}
}  // namespace external_recorder

namespace external_recorder::service {

inline constexpr std::chrono::seconds kWireCheckLimit{2};

// The bridge's "connected" answer for the session within `limit` on the link's clock: true, false,
// or the query's error (a passed limit included).
core::Result<bool> connection_status_within(transport::RecorderLink& link, std::chrono::nanoseconds limit);

// True when the link was retained.
bool run_operation(RecorderService& service, transport::RecorderLink* link, std::string_view error,
                   std::string_view operation);

}  // namespace external_recorder::service
