/*
 * Runs one Bluetooth scan from start to its final journal line, and lets another caller cancel it
 * and wait for its end. The task polls for candidates during a fixed window, stops the bridge,
 * then settles a single outcome that it publishes and journals. Cancellation travels through the
 * claimed operation's flag, which the task checks between steps. The stop request sets that flag
 * under the service's start lock and then waits for the slot to become free.
 */
#include "external_recorder/service/scan_task.h"

#include "external_recorder/service/service_waits.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::service {

using core::json::Value;
namespace tr = transport;

namespace {

// The found list is replaced whole on each successful read; a failed read returns first, so the
// previous candidates stay in the slot and nothing is published.
core::Status read_and_publish_candidates(RecorderService& service, const ScanSlot& slot, std::string_view scan_id,
                                         const core::Clock& clock) {
  *slot.found = TRY(tr::read_scan_candidates(*slot.scan, clock));
  Value list = Value::array();
  for (const auto& c : *slot.found) list.push_back(tr::serialize_candidate(c));
  service.publish_scan_observation(scan_id, list,
                                   slot.scan->scan_status.is_object() ? slot.scan->scan_status : Value::object());
  return {};
}

}  // namespace

core::Status obtain_shared_bluetooth_bridge() {
  const auto& bridge = external_recorder::transport::shared_bluetooth_bridge();
  if (bridge.create_error) return std::unexpected(*bridge.create_error);
  return {};
}

// The operation is taken by value, so the claim lasts until the task returns, after the result has
// been published and journalled.
void run_scan_task(RecorderService& service, const core::Clock& clock, ScanSlot slot, std::string scan_id,
                   ClaimedOperation operation) {
  std::lock_guard gate(*slot.bridge_gate);
  const std::atomic<uint32_t>& cancel = *operation.cancel;
  auto canceled = [&] { return cancel.load(std::memory_order_acquire) != 0; };
  bool have_bridge = false;
  // The window runs inside a lambda so that its early returns still reach the stop and the
  // publishing below.
  core::Status outcome = [&]() -> core::Status {
    TRY(slot.obtain_bridge ? slot.obtain_bridge() : obtain_shared_bluetooth_bridge());
    have_bridge = true;
    if (canceled()) return core::fail(kCanceledText);
    TRY(tr::start_scan(*slot.scan, clock));
    service.publish_scan_started(scan_id);
    service.journal_event("scan_started", Value{{"ok", true}, {"scan_id", scan_id}});
    const auto deadline = clock.mono_now() + kScanWindow;
    while (!canceled() && clock.mono_now() < deadline) {
      TRY(read_and_publish_candidates(service, slot, scan_id, clock));
      clock.sleep_for(kCandidatePoll);
    }
    // The last read after the window picks up what arrived during the final sleep; a canceled scan
    // skips it.
    if (canceled()) return {};
    return read_and_publish_candidates(service, slot, scan_id, clock);
  }();
  // A bridge we have is told to stop, whatever ended the window; a failed stop is the scan's
  // error. Without a bridge there is nothing to stop.
  bool stopped = true;
  if (have_bridge) {
    if (auto stop = tr::stop_scan(*slot.scan, clock); !stop) {
      stopped = false;
      // A failed stop replaces whatever the window returned, even a cancellation.
      outcome = std::unexpected(stop.error());
    }
  }
  std::optional<std::string> error;
  if (!outcome && outcome.error().message != kCanceledText) error = outcome.error().message;
  // An error outranks a cancellation. With the flag set and a clean stop, error is empty and the
  // status is "canceled"; with the flag set and a failed stop, it is "failed" and stopped is
  // false.
  const char* status = error ? "failed" : canceled() ? "canceled" : "completed";
  const Value observation = slot.scan->scan_status.is_object() ? slot.scan->scan_status : Value::object();
  service.publish_scan_finished(scan_id, observation, status,
                                error ? std::optional<std::string_view>(*error) : std::nullopt, stopped);
  // Read after the finish has been published, so the candidate count and observation come from the
  // service's state. The assignments below overwrite observation fields of the same name.
  const Value live = service.state_snapshot();
  const Value& scan = core::json::member(live, "scan");
  Value fields = core::json::member(scan, "observation").is_object() ? core::json::member(scan, "observation")
                                                                     : Value::object();
  const Value& candidates = core::json::member(live, "candidates");
  fields["scan_id"] = scan_id;
  fields["phase"] = status;
  fields["candidate_count"] = candidates.is_array() ? candidates.size() : 0;
  fields["ok"] = !error;
  fields["stopped"] = stopped;
  fields["error"] = error ? Value(*error) : Value(nullptr);
  service.journal_event("scan_finished", std::move(fields));
}

core::Status stop_running_scan(RecorderService& service, const core::Clock& clock,
                               std::optional<std::string_view> scan_id) {
  {
    // The check and the cancel under the lock every claim of the slot takes: a scan that ends in
    // between cannot hand the cancel to the operation that claims the slot next.
    auto claims = service.lock_operation_start();
    const Value live = service.state_snapshot();
    // The id is compared before the phase, so naming a scan that is no longer current fails even
    // when nothing is scanning. Without an id, whichever scan is running is canceled.
    if (scan_id && !core::json::text_is(core::json::member(core::json::member(live, "scan"), "id"), *scan_id))
      return core::fail(kScanNotCurrentText);
    // With no scan running there is nothing to cancel, and the request succeeds at once.
    if (!core::json::text_is(core::json::member(live, "phase"), "scanning")) return {};
    service.request_operation_cancel();
  }
  // The wait comes after the lock is released, so claims are not held up meanwhile. Running out of
  // time is reported as an error, but the cancel request is not withdrawn.
  if (!wait_while_busy_fast(service, clock, kScanStopWait)) return core::fail(kScanStillStoppingText);
  return {};
}

}  // namespace external_recorder::service
