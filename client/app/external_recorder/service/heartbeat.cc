/*
 * Runs the recorder's background loop: after the start-up recovery, each 2 s tick starts the
 * periodic jobs that are due and then checks the link. The check first claims the operation slot,
 * then locks the link gate, and holds both while it queries the status, drains stray notifications
 * and on some ticks refreshes one device information field. Each step hands back an optional error
 * text, and the first one set skips the steps after it. An error at the end empties the link slot,
 * unless it was a cancel and the session still holds.
 */
#include "external_recorder/service/heartbeat.h"

#include <exception>

#include "external_recorder/diagnostics/journal_fields.h"
#include "external_recorder/recorder_service.h"
#include "core/time.h"
#include "external_recorder/service/device_info.h"
#include "external_recorder/service/operation_check.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/recorder_link.h"
#include "resource_health/resource_health.h"

namespace external_recorder::service {

using core::json::Value;
namespace tr = transport;

namespace {

void count_skipped_tick() {
  resource_health::activity().recorder_ticks_skipped.fetch_add(1, std::memory_order_relaxed);
}

// The status query's failure as the tick reports it: a passed limit has its own message.
std::string heartbeat_check_error(const core::Error& error) {
  // The match is on the exact message text, so rewording it where it is raised would let the raw
  // text through to the user.
  if (error.message == "Bluetooth connected timed out") return kHeartbeatTimedOutText;
  return error.message;
}

// Consumes what the recorder sent while idle: recording-state changes are published, ignorable
// notifications dropped, anything else is a link that can no longer be trusted.
std::optional<std::string> drain_idle_notifications(RecorderService& service, tr::RecorderLink& link) {
  // The bound keeps a chatty recorder from holding the slot: 32 items at 10 ms each wait about 320
  // ms at most. Reaching it is no error; what is left waits for a later drain.
  for (size_t i = 0; i < kHeartbeatDrainItems; ++i) {
    auto item = tr::next_reply(link, kHeartbeatDrainWait);
    if (!item) return item.error().message;
    if (std::holds_alternative<std::monostate>(*item)) return std::nullopt;
    if (const auto* reply = std::get_if<tr::RecorderReply>(&*item)) {
      if (const auto* state = reply->get<tr::reply::RecordingState>()) {
        service.update_and_publish([&](Value& live) {
          live["recording"] = state->capturing;
          // Only a stop clears the live capture; a start leaves it as it is.
          if (!state->capturing) live["live_capture"] = nullptr;
        });
        continue;
      }
      if (reply->is<tr::reply::Unrecognised>()) continue;
    }
    return std::string(kIdleDataText);
  }
  return std::nullopt;
}

// One due field, only on a ready, idle session whose device information is this session's.
std::optional<std::string> refresh_one_device_info_field(RecorderService& service, tr::RecorderLink& link,
                                                         const std::atomic<uint32_t>& cancel, const core::Clock& clock) {
  const Value live = service.state_snapshot();
  const Value& wifi = core::json::member(live, "wifi");
  const std::string_view wifi_phase = core::json::as_string(core::json::member(wifi, "phase")).value_or("");
  const Value& info = core::json::member(live, "device_info");
  const Value& session = core::json::member(live, "session_id");
  // Recording must be exactly false, so an unknown (null) value also blocks the refresh. The
  // link's own flag is tested too, as it may know of a capture that the live state does not show
  // yet.
  if (!core::json::text_is(core::json::member(live, "phase"), "ready") || core::json::member(live, "recording") != Value(false) ||
      link.recording == true || core::json::is_true(core::json::member(wifi, "owned")) || wifi_phase == "ready" ||
      wifi_phase == "waiting_for_network" || wifi_phase == "opening" || !session.is_string() ||
      core::json::member(info, "session_id") != session || !core::json::text_is(session, link.session_id))
    return std::nullopt;
  const int64_t now_ms = core::unix_millis(clock);
  const std::optional<std::string_view> field = next_due_device_info_field(info, now_ms);
  if (!field) return std::nullopt;
  // The field's position becomes the DeviceValueKind in the cast below, so kDeviceInfoFields and
  // that enum must keep the same order.
  size_t kind = 0;
  while (kind < kDeviceInfoFields.size() && kDeviceInfoFields[kind] != *field) ++kind;
  const Value previous = core::json::member(info, *field);
  // An entry without a count starts at 0, so its first try is 1; after two failures this one is 3.
  // The count is published before the query goes out.
  const uint64_t attempts = core::json::as_unsigned(core::json::member(previous, "attempts")).value_or(0) + 1;
  service.publish_device_info_attempts(*field, attempts);
  auto value = tr::query_device_info(link, static_cast<tr::DeviceValueKind>(kind), cancel);
  if (!value) {
    // A capture that starts during the query is no link failure: it is taken out of the link, so
    // it is published once, and the tick goes on without an error.
    if (value.error().message != tr::kCaptureDuringInfoText) return value.error().message;
    const std::optional<CaptureDetail> capture = std::exchange(link.capture, std::nullopt);
    service.publish_live_capture(live_capture_value(capture));
    return std::nullopt;
  }
  // An exchange that worked but brought no value is recorded as a failed attempt, not returned as
  // an error. The time is read again because the query may have taken a while.
  service.publish_device_info_field(*field,
                                    record_device_info_value(previous, *field, *value, attempts, core::unix_millis(clock)));
  return std::nullopt;
}

}  // namespace

Heartbeat::Heartbeat(std::shared_ptr<RecorderService> service, const core::Clock& clock, HeartbeatPorts ports)
    : service_(std::move(service)), clock_(clock), ports_(std::move(ports)) {}

void Heartbeat::run(const core::CancelFlag& stop) {
  while (clock_.sleep_for(kHeartbeatTick, &stop) && !stop.cancelled()) tick();
}

bool Heartbeat::recover_at_start(const core::CancelFlag& stop,
                                 const std::function<std::vector<std::string>()>& recovery) {
  std::optional<ClaimedOperation> claim;
  while (!claim) {
    if (quit_in_progress() || stop.cancelled()) return false;
    if (auto tried = service_->begin_unowned_operation()) {
      claim.emplace(std::move(*tried));
    } else if (!clock_.sleep_for(kHeartbeatTick, &stop)) {
      // A sleep cut short by the stop ends the wait with nothing claimed and no recovery run.
      return false;
    }
  }
  if (recovery) {
    // The pass walks folders and stored records; a throw must not end the heartbeat's thread.
    try {
      service_->publish_cleanup_errors(recovery());
    } catch (const std::exception& e) {
      service_->publish_cleanup_failure(e.what());
    }
  }
  claim.reset();
  // Counting starts from zero after recovery, so the next tick is number 1.
  tick_.store(0, std::memory_order_release);
  return true;
}

void Heartbeat::tick() {
  // Periods count from this number: tick 15 (30 s) starts maintenance and polls, tick 150 (300 s)
  // also clears the caches.
  const uint64_t n = tick_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n % kPollEveryTicks == 0) service_->journal_event("run_heartbeat", Value::object());
  if (n % kCacheClearEveryTicks == 0 && ports_.clear_session_caches) ports_.clear_session_caches();
  if (n % kMaintenanceEveryTicks == 0 && ports_.start_import_maintenance) {
    bool idle = false;
    // Only one maintenance run at a time: while the flag is set, a due turn is passed over until
    // the next fifth tick. The callback shares ownership of the flag, so it may finish after this
    // object is gone.
    if (maintenance_->compare_exchange_strong(idle, true)) {
      auto flag = maintenance_;
      ports_.start_import_maintenance([flag] { flag->store(false, std::memory_order_release); });
    }
  }
  if (n % kPollEveryTicks == 0 && ports_.poll_automatic_sync) ports_.poll_automatic_sync();
  if (quit_in_progress()) return;
  check_link();
}

void Heartbeat::check_link() {
  if (ports_.link_gate == nullptr || ports_.link_slot == nullptr) return;
  {
    // The peek lock ends with this block; kept longer, it would block the lock of the same mutex
    // below. A busy gate says nothing about the slot, so the check goes on to the claim.
    std::unique_lock peek(*ports_.link_gate, std::try_to_lock);
    if (peek.owns_lock() && !*ports_.link_slot) {
      count_skipped_tick();
      return;
    }
  }
  auto claim = service_->begin_unowned_operation();
  if (!claim) return;
  std::unique_lock gate(*ports_.link_gate);
  std::unique_ptr<tr::RecorderLink>& slot = *ports_.link_slot;
  // The gate was free between the peek and this lock, so the session may have gone meanwhile.
  if (!slot) {
    count_skipped_tick();
    return;
  }
  const std::string session_id = slot->session_id;
  // From here on there is no early return, so the read's end is published on success and on error
  // alike.
  service_->background_read_flag().store(true, std::memory_order_release);
  service_->update_and_publish([](Value& live) { live["background_auto"] = true; });
  service_->journal_event("background_read_begin", Value{{"session_id", session_id}});

  std::optional<std::string> error;
  auto alive = connection_status_within(*slot, kHeartbeatCheckLimit);
  if (!alive) {
    error = heartbeat_check_error(alive.error());
  } else if (!*alive) {
    error = kHeartbeatDisconnectedText;
  }
  if (!error) error = drain_idle_notifications(*service_, *slot);
  if (!error && slot->recording == true && slot->capture) {
    const std::optional<CaptureDetail> capture = std::exchange(slot->capture, std::nullopt);
    service_->publish_live_capture(live_capture_value(capture));
  }
  // One field at most every 15th tick, and none once other work has asked for the claim to be
  // canceled.
  if (!error && ticks() % kPollEveryTicks == 0 && claim->cancel->load(std::memory_order_acquire) == 0)
    error = refresh_one_device_info_field(*service_, *slot, *claim->cancel, clock_);
  if (error) {
    const bool canceled = diagnostics::classify_error(*error) == "canceled";
    if (!(canceled && run_operation(*service_, slot.get(), *error, "idle"))) {
      // The link leaves the slot before the disconnect, whose result is ignored: the session
      // counts as gone either way.
      std::unique_ptr<tr::RecorderLink> gone = std::move(slot);
      if (gone) (void)tr::disconnect(*gone);
      service_->publish_disconnected(*error);
    }
  }
  // The gate goes first: the claim, still held, keeps other work away until the read has ended.
  gate.unlock();
  service_->publish_background_read_end();
}

}  // namespace external_recorder::service
