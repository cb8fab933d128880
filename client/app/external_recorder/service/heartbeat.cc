#include "external_recorder/service/heartbeat.h"

#include "external_recorder/diagnostics/journal_fields.h"
#include "external_recorder/recorder_service.h"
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
  if (error.message == "Bluetooth connected timed out") return kHeartbeatTimedOutText;
  return error.message;
}

// Consumes what the recorder sent while idle: recording-state changes are published, ignorable
// notifications dropped, anything else is a link that can no longer be trusted.
std::optional<std::string> drain_idle_notifications(RecorderService& service, tr::RecorderLink& link) {
  for (size_t i = 0; i < kHeartbeatDrainItems; ++i) {
    auto item = tr::next_reply(link, kHeartbeatDrainWait);
    if (!item) return item.error().message;
    if (std::holds_alternative<std::monostate>(*item)) return std::nullopt;
    if (const auto* reply = std::get_if<tr::RecorderReply>(&*item)) {
      if (const auto* state = reply->get<tr::reply::RecordingState>()) {
        service.update_and_publish([&](Value& live) {
          live["recording"] = state->capturing;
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

}  // namespace

Heartbeat::Heartbeat(std::shared_ptr<RecorderService> service, const core::Clock& clock, HeartbeatPorts ports)
    : service_(std::move(service)), clock_(clock), ports_(std::move(ports)) {}

void Heartbeat::run(const core::CancelFlag& stop) {
  while (clock_.sleep_for(kHeartbeatTick, &stop) && !stop.cancelled()) tick();
}

void Heartbeat::tick() {
  const uint64_t n = tick_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n % kPollEveryTicks == 0) service_->journal_event("run_heartbeat", Value::object());
  if (n % kCacheClearEveryTicks == 0 && ports_.clear_session_caches) ports_.clear_session_caches();
  if (n % kMaintenanceEveryTicks == 0 && ports_.start_import_maintenance) {
    bool idle = false;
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
    std::unique_lock peek(*ports_.link_gate, std::try_to_lock);
    if (peek.owns_lock() && !*ports_.link_slot) {
      count_skipped_tick();
      return;
    }
  }
  auto claim = service_->begin_unowned_operation();
  if (!claim) return;
  std::lock_guard gate(*ports_.link_gate);
  std::unique_ptr<tr::RecorderLink>& slot = *ports_.link_slot;
  if (!slot) {
    count_skipped_tick();
    return;
  }
  const std::string session_id = slot->session_id;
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
  if (error) {
    const bool canceled = diagnostics::classify_error(*error) == "canceled";
    if (!(canceled && run_operation(*service_, slot.get(), *error, "idle"))) {
      std::unique_ptr<tr::RecorderLink> gone = std::move(slot);
      if (gone) (void)tr::disconnect(*gone);
      service_->publish_disconnected(*error);
    }
  }
  service_->background_read_flag().store(false, std::memory_order_release);
  service_->update_and_publish([](Value& live) { live["background_auto"] = false; });
  service_->journal_event("background_read_end", Value{{"session_id", session_id}});
}

}  // namespace external_recorder::service
