/*
 * Brings the recorder's hotspot up before a Wi-Fi transfer and takes it down afterwards, steering
 * both over the Bluetooth link. prepare_transfer checks the session and that no recording runs,
 * has hotspot_stage open the hotspot if this session does not own it and read its credentials,
 * then probes the endpoint until it answers. close_hotspot acts only when the live state records
 * ownership. That state, kept by the service, is what carries ownership from one call to the next,
 * while the link's flags keep an unanswered command from being confused with a later one.
 */
#include "external_recorder/wifi/hotspot.h"

#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/protocol.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::wifi {

using core::json::Value;
using namespace std::chrono_literals;
namespace tr = transport;
namespace rp = transport::reply;

namespace {

void journal(tr::RecorderLink& link, std::string_view event, Value fields) {
  if (link.journal) link.journal(event, std::move(fields));
}

// Replies a wait may skip: a recording state that says not capturing, and unrecognised ones. A
// state with capturing set is not skipped, so a recording that starts meanwhile ends the wait with
// an error.
bool dropped_while_waiting(const tr::RecorderReply& r) {
  const auto* state = r.get<rp::RecordingState>();
  return (state && !state->capturing) || r.is<rp::Unrecognised>();
}

// TRLM_BLE&WIFIS: the hotspot's state through the device-value slot, or none when not reported.
core::Result<std::optional<uint64_t>> query_wifi_state(tr::RecorderLink& link) {
  // The flag is cleared here only by a numeric answer. After a timeout or a non-numeric answer it
  // stays set, so the next query is refused instead of taking a late answer for its own.
  if (link.wifi_state_read_pending.load(std::memory_order_acquire)) return core::fail(kWifiStatePendingText);
  link.wifi_state_read_pending.store(true, std::memory_order_release);
  link.device_value.reset();
  // Taken before the command is written: a value counts as the answer only once the counter has
  // moved past this one.
  const uint64_t counter = link.device_counter;
  TRY(tr::write_command(link, tr::RecorderCommand::kHotspotState));
  const auto deadline = link.clock.mono_now() + kHotspotReplyLimit;
  while (true) {
    if (link.device_counter != counter && link.device_value) {
      // Emptying the slot keeps a value of another kind from being examined again; the loop then
      // goes on reading until the deadline.
      const auto answer = std::exchange(link.device_value, std::nullopt);
      if (answer->kind == tr::DeviceValueKind::WifiState) {
        link.response_boundary.store(false, std::memory_order_release);
        if (const auto* n = std::get_if<uint64_t>(&answer->value)) {
          link.wifi_state_read_pending.store(false, std::memory_order_release);
          return std::optional<uint64_t>(*n);
        }
        return std::optional<uint64_t>();
      }
      continue;
    }
    if (link.clock.mono_now() >= deadline) {
      link.response_boundary.store(false, std::memory_order_release);
      return std::optional<uint64_t>();
    }
    // Short reads let the loop look at the slot and the deadline again at least between slices,
    // even when the recorder stays silent.
    const tr::LinkRead read = TRY(tr::next_reply(link, 100ms));
    if (std::holds_alternative<tr::AudioBytes>(read)) return core::fail(tr::kEarlyAudioText);
    if (const auto* r = std::get_if<tr::RecorderReply>(&read); r && !dropped_while_waiting(*r))
      return core::fail("Cannot establish recorder hotspot ownership");
  }
}

// Waits for `ack` after a hotspot command, dropping what the wait may drop.
template <class Ack>
core::Status await_ack(tr::RecorderLink& link, core::Clock::MonoTime deadline, const char* refused) {
  // The deadline is a fixed point in time, so skipped replies do not extend the wait. On failure
  // the response boundary is left as it was; only the expected acknowledgement clears it.
  while (true) {
    const tr::RecorderReply r = TRY(tr::await_reply(link, deadline));
    if (r.is<Ack>()) {
      link.response_boundary.store(false, std::memory_order_release);
      return {};
    }
    if (dropped_while_waiting(r)) continue;
    return core::fail(refused);
  }
}

core::Result<rp::HotspotCredentials> hotspot_stage(RecorderService& service, tr::RecorderLink& link, bool owned,
                                                   std::string_view session, const std::atomic<uint32_t>& cancel) {
  // A session that already owns the hotspot goes straight to reading credentials, since its state
  // would no longer be 0 and the query would report it as busy.
  if (!owned) {
    TRY(tr::ensure_command_ready(link, cancel));
    if (link.hotspot_read_pending.load(std::memory_order_acquire))
      return core::fail(
          "A previous recorder hotspot credential read was not resolved. Disconnect and reconnect before retrying "
          "Wi-Fi transfer.");
    const auto state = TRY(query_wifi_state(link));
    if (!state) return core::fail(kNoOwnershipText);
    if (*state != 0) return core::fail(kHotspotBusyText);
    // Last chance to cancel before the recorder is told to open; the wait for the acknowledgement
    // does not look at the flag.
    if (cancel.load(std::memory_order_acquire) != 0) return core::fail(tr::kCanceledCommandText);
    TRY(tr::write_command(link, tr::RecorderCommand::kHotspotOpen));
    TRY(await_ack<rp::HotspotOpened>(link, link.clock.mono_now() + kHotspotReplyLimit, kOpenNotAcknowledgedText));
    journal(link, "wifi_open_ack", Value{{"owned", true}, {"session_id", std::string(session)}});
    // Published only after the acknowledgement, so a refused open is not recorded as owned.
    service.publish_hotspot_opening(session);
  }
  return tr::read_hotspot_credentials(link, cancel);
}

}  // namespace

core::Status prepare_transfer(RecorderService& service, const Connection& connection, std::string_view batch_session,
                              const std::atomic<uint32_t>& cancel, const Endpoint& endpoint) {
  const std::string session(batch_session);
  // Journalled first, whatever the connection: a preparation refused below still leaves its line.
  service.journal_event("wifi_prepare", Value{{"session_id", session}});
  if (!connection.link) return core::fail(kReconnectOriginalText);
  if (connection.session_id != batch_session) return core::fail(kSessionChangedText);
  tr::RecorderLink& link = *connection.link;
  service.publish_hotspot_credentials_cleared();
  if (TRY(tr::check_recording_state(link, cancel))) return core::fail(kWaitsForRecordingText);

  // Held by value because the state copy it is looked up in ends with this statement.
  const Value wifi = core::json::member(service.live_state_copy(), "wifi");
  // Both must match: if the state says owned by session A and the batch belongs to B, owned is
  // false and the hotspot is queried like a foreign one.
  const bool owned = core::json::is_true(core::json::member(wifi, "owned")) &&
                     core::json::text_is(core::json::member(wifi, "session_id"), session);
  if (owned) service.publish_hotspot_reading_details(session);
  journal(link, "wifi_credentials_refresh_requested", Value{{"owned", owned}, {"session_id", session}});

  auto credentials = hotspot_stage(service, link, owned, session, cancel);
  if (!credentials) {
    journal(link, "wifi_hotspot_prepare_failed",
            Value{{"error", credentials.error().message}, {"ok", false}, {"session_id", session}});
    service.publish_hotspot_read_failed(session);
    return std::unexpected(credentials.error());
  }
  journal(link, "wifi_credentials_ready", Value{{"ok", true}, {"session_id", session}});
  service.publish_hotspot_credentials(session, credentials->network_name, credentials->password);

  const auto deadline = link.clock.mono_now() + kNetworkWaitLimit;
  // The wait retries every half second for two minutes: its journal line comes at most every 5 s.
  std::optional<core::Clock::MonoTime> last_wait_line;
  while (true) {
    // Checked every round, so a cancel or a lost Bluetooth link ends the wait well before the two
    // minutes are up.
    if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
    TRY(tr::link_failure(link));
    TRY(tr::session_failure(link));
    if (!TRY(tr::connection_status(link))) return core::fail(kControlLostText);
    // Tested before the probe, so one begun just under 120 s can still succeed after it. Giving up
    // sends no close command.
    if (link.clock.mono_now() >= deadline) {
      journal(link, "wifi_network_wait_timeout", Value{{"ok", false}, {"session_id", session}});
      service.publish_hotspot_paused();
      return core::fail(kNotReachableText);
    }
    auto probe = connect_endpoint(endpoint, kProbeLimit);
    if (probe) {
      // The connection only proved that the endpoint answers, so it is dropped before ready is
      // published.
      probe->reset();
      service.publish_hotspot_ready();
      journal(link, "wifi_tcp_reachable", Value{{"ok", true}, {"session_id", session}});
      return {};
    }
    // With probes failing at 2, 4.5 and 7 s, lines are written at 2 and 7 s.
    if (const auto now = link.clock.mono_now(); !last_wait_line || now - *last_wait_line >= kWaitLineInterval) {
      journal(link, "wifi_network_wait", Value{{"error", probe.error().message}, {"ok", false}, {"session_id", session}});
      last_wait_line = now;
    }
    link.clock.sleep_for(kProbeInterval);
  }
}

void close_hotspot(RecorderService& service, const Connection& connection) {
  const Value before = service.live_state_copy();
  const Value& wifi = core::json::member(before, "wifi");
  if (!core::json::is_true(core::json::member(wifi, "owned"))) return;
  // Run as a lambda so that TRY and the early returns end only this step; each outcome still
  // reaches the journal and the live state below.
  core::Status outcome = [&]() -> core::Status {
    if (!connection.link) return core::fail(kCloseOfflineText);
    // An owned hotspot of another session gets no close command through this link.
    if (!core::json::text_is(core::json::member(wifi, "session_id"), connection.session_id))
      return core::fail(kReleasedSessionText);
    tr::RecorderLink& link = *connection.link;
    TRY(tr::write_command(link, tr::RecorderCommand::kHotspotClose));
    return await_ack<rp::HotspotClosed>(link, link.clock.mono_now() + kHotspotReplyLimit, kCloseNotAcknowledgedText);
  }();
  // Journalled also when no link is left to journal through.
  service.journal_event("wifi_close_result", Value{{"error", outcome ? Value(nullptr) : Value(outcome.error().message)},
                                                   {"ok", outcome.has_value()},
                                                   {"session_id", core::json::member(wifi, "session_id")}});
  service.publish_hotspot_closed(outcome ? std::nullopt : std::optional<std::string_view>(outcome.error().message), before);
}

}  // namespace external_recorder::wifi
