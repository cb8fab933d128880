/*
 * Decides whether a link can still be used after an operation failed, then records and publishes
 * the answer. Local signs of a lost link are looked at first, and only a link that passes them is
 * queried through the Bluetooth bridge. The verdict is journalled in both cases, while the
 * connected state is published only for a kept link.
 */
#include "external_recorder/service/operation_check.h"

#include "external_recorder/diagnostics/journal_fields.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/bridge_channel.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::service {

using core::json::Value;

core::Result<bool> connection_status_within(transport::RecorderLink& link, std::chrono::nanoseconds limit) {
  TRY(transport::link_failure(link));
  const Value answer = TRY(transport::bluetooth_request(Value{{"op", "connected"}, {"session", link.session_number}},
                                                        link.clock, limit));
  // An answer of another type is an error, not a "no", so direct callers can tell a malformed
  // reply from a disconnected recorder.
  if (!answer.is_boolean()) return core::fail("Invalid Bluetooth connection response");
  return answer.get<bool>();
}

namespace {

// What is already known without asking the recorder: a link in any of these states is unusable.
bool wire_known_lost(transport::RecorderLink* link) {
  // This test must stay first, as the ones below dereference the link.
  if (link == nullptr) return true;
  if (link->response_boundary.load(std::memory_order_acquire)) return true;
  if (!link->partial.empty()) return true;
  return !transport::link_failure(*link);
}

}  // namespace

bool run_operation(RecorderService& service, transport::RecorderLink* link, std::string_view error,
                   std::string_view operation) {
  bool retained = false;
  if (!wire_known_lost(link)) {
    auto answer = connection_status_within(*link, kWireCheckLimit);
    // A failed query counts as a lost link: an error, a timeout and an answer of false all leave
    // this false.
    retained = answer && *answer;
  }
  const bool canceled = diagnostics::classify_error(error) == "canceled";
  // The snapshot is taken before the publish below, so the journal line carries the session id
  // from before that update.
  const Value snapshot = service.state_snapshot();
  const Value& session_id = core::json::member(snapshot, "session_id");
  const std::optional<PriorityOwner> owner = service.priority_owner_snapshot();
  service.journal_event("operation_wire_result",
                        Value{{"canceled", canceled},
                              {"error", std::string(error)},
                              {"operation", std::string(operation)},
                              {"operation_generation", service.operation_generation()},
                              {"owner_id", owner ? Value(owner->owner_id) : Value(nullptr)},
                              {"retained", retained},
                              {"session_id", session_id}});
  // Dereferencing is sound here because a null link is reported as lost above and can never be
  // retained.
  if (retained) service.publish_connected(link->recording, canceled, error);
  return retained;
}

}  // namespace external_recorder::service
