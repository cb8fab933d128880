#include "external_recorder/transport/recorder_link.h"

#include <algorithm>

#include "core/uuid.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::transport {

using core::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr auto kPartialReplyQuiet = 120ms;
constexpr auto kSilenceBeforeConnectionCheck = 1s;

bool bridge_routing_failed() {
  auto* bridge = external_recorder::transport::shared_bluetooth_bridge_if_created();
  return bridge != nullptr && bridge->routing_failed.load(std::memory_order_acquire);
}

void clear_boundary(RecorderLink& link) { link.response_boundary.store(false, std::memory_order_release); }

void note_journal(RecorderLink& link, std::string_view event, Value fields) {
  if (link.journal) link.journal(event, std::move(fields));
}

// A command notification into the reply buffer; audio goes back to the caller.
core::Result<std::optional<AudioBytes>> take_event(RecorderLink& link, BridgeEvent event) {
  switch (event.kind) {
    case BridgeEventKind::Command: {
      link.last_command_notification = link.clock.mono_now();
      auto decoded = TRY(RecorderReply::drain_frames(link.partial, event.bytes));
      for (auto& r : decoded) link.replies.push_back(std::move(r));
      return std::optional<AudioBytes>();
    }
    case BridgeEventKind::Audio:
      return std::optional<AudioBytes>(AudioBytes{std::move(event.bytes)});
    case BridgeEventKind::Ota:
      break;
  }
  return core::fail("Unexpected standard OTA stream");
}

void store_device_value(RecorderLink& link, DeviceValueKind kind, DeviceValue value) {
  link.device_value = DeviceValueAnswer{kind, std::move(value)};
  ++link.device_counter;
}

}  // namespace

RecorderLink::RecorderLink(uint64_t number, std::shared_ptr<BridgeSession> entry, const core::Clock& c)
    : session_number(number),
      session_id(core::new_uuid_v4()),
      session(std::move(entry)),
      clock(c),
      last_command_notification(c.mono_now()) {}

RecorderLink::~RecorderLink() { unregister_bridge_session(session_number); }

core::Status session_failure(RecorderLink& link) {
  if (link.session->failed.load(std::memory_order_acquire) || bridge_routing_failed())
    return core::fail(kSessionOverflowText);
  auto failure = link.session->failure_mu.lock();
  if (!failure) return core::fail("Bluetooth status routing failed");
  if (link.session->failure) return core::fail(*link.session->failure);
  return {};
}

// The link's own stored failure names what happened to it; only without one does the bridge-wide
// routing flag speak for it.
core::Status link_failure(RecorderLink& link) {
  if (link.session->failed.load(std::memory_order_acquire)) return core::fail(kSessionOverflowText);
  {
    auto failure = link.session->failure_mu.lock();
    if (!failure) return core::fail("Bluetooth status routing failed");
    if (link.session->failure) return core::fail(*link.session->failure);
  }
  return session_failure(link);
}

core::Status ensure_command_ready(RecorderLink& link, const std::atomic<uint32_t>& cancel) {
  if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kCanceledCommandText);
  if (link.response_boundary.load(std::memory_order_acquire) || !link.partial.empty() || !link_failure(link))
    return core::fail(kUnresolvedBoundaryText);
  return link_failure(link);
}

std::optional<RecorderReply> absorb_status_reply(RecorderLink& link, RecorderReply r) {
  namespace rp = reply;
  using K = DeviceValueKind;
  if (const auto* s = r.get<rp::RecordingState>()) {
    link.recording = s->capturing;
    if (!s->capturing) link.capture.reset();
    return r;
  }
  if (const auto* s = r.get<rp::CaptureStatus>()) {
    link.recording = true;
    link.capture = service::CaptureDetail{s->text.empty() ? std::nullopt : std::optional(s->text), std::nullopt};
    return RecorderReply{rp::RecordingState{true}};
  }
  if (const auto* s = r.get<rp::CaptureTimer>()) {
    link.recording = true;
    link.capture = service::CaptureDetail{s->text.empty() ? std::nullopt : std::optional(s->text), s->seconds};
    return RecorderReply{rp::RecordingState{true}};
  }
  if (const auto* s = r.get<rp::Storage>()) {
    link.storage = service::StorageKnown{s->free, s->total};
    ++link.storage_counter;
    return std::nullopt;
  }
  if (r.is<rp::StorageUnavailable>()) {
    link.storage = service::StorageUnavailable{};
    ++link.storage_counter;
    return std::nullopt;
  }
  if (const auto* v = r.get<rp::Battery>()) return store_device_value(link, K::Battery, v->percent), std::nullopt;
  if (const auto* v = r.get<rp::Firmware>()) return store_device_value(link, K::Firmware, v->version), std::nullopt;
  if (const auto* v = r.get<rp::WifiFirmware>())
    return store_device_value(link, K::WifiFirmware, v->version), std::nullopt;
  if (const auto* v = r.get<rp::MacAddress>()) return store_device_value(link, K::Mac, v->address), std::nullopt;
  if (const auto* v = r.get<rp::Clock>()) return store_device_value(link, K::Clock, v->text), std::nullopt;
  if (const auto* v = r.get<rp::RecordMode>()) return store_device_value(link, K::RecordMode, v->call), std::nullopt;
  if (const auto* v = r.get<rp::UsbMode>()) return store_device_value(link, K::UsbMode, v->enabled), std::nullopt;
  if (const auto* v = r.get<rp::WifiState>()) return store_device_value(link, K::WifiState, v->value), std::nullopt;
  // The no-value answers fill the slot as no value; a waiting read takes it whatever its kind.
  const std::optional<K> unknown = r.is<rp::BatteryUnknown>()        ? std::optional(K::Battery)
                                   : r.is<rp::FirmwareUnknown>()     ? std::optional(K::Firmware)
                                   : r.is<rp::WifiFirmwareUnknown>() ? std::optional(K::WifiFirmware)
                                   : r.is<rp::MacAddressUnknown>()   ? std::optional(K::Mac)
                                   : r.is<rp::ClockUnknown>()        ? std::optional(K::Clock)
                                   : r.is<rp::RecordModeUnknown>()   ? std::optional(K::RecordMode)
                                   : r.is<rp::UsbModeUnknown>()      ? std::optional(K::UsbMode)
                                   : r.is<rp::WifiStateUnknown>()    ? std::optional(K::WifiState)
                                                                     : std::nullopt;
  if (unknown) return store_device_value(link, *unknown, std::monostate{}), std::nullopt;
  return r;
}

core::Result<bool> connection_status(RecorderLink& link) {
  TRY(link_failure(link));
  TRY(session_failure(link));
  const Value answer =
      TRY(bluetooth_request(Value{{"op", "connected"}, {"session", link.session_number}}, link.clock));
  if (!answer.is_boolean()) return core::fail("Invalid Bluetooth connection response");
  return answer.get<bool>();
}

core::Result<LinkRead> next_reply(RecorderLink& link, std::chrono::milliseconds limit) {
  const auto deadline = link.clock.mono_now() + limit;
  while (true) {
    TRY(link_failure(link));
    if (!link.replies.empty()) {
      RecorderReply r = std::move(link.replies.front());
      link.replies.pop_front();
      if (auto out = absorb_status_reply(link, std::move(r))) return LinkRead{std::move(*out)};
      continue;
    }
    if (auto event = link.session->queue.try_pop()) {
      if (auto audio = TRY(take_event(link, std::move(*event)))) return LinkRead{std::move(*audio)};
      continue;
    }
    const auto now = link.clock.mono_now();
    core::Clock::MonoTime wait_until;
    if (link.partial.empty()) {
      wait_until = now + kSilenceBeforeConnectionCheck;
    } else if (now - link.last_command_notification < kPartialReplyQuiet) {
      wait_until = link.last_command_notification + kPartialReplyQuiet;
    } else {
      // A tail that stayed unterminated through the quiet time is a whole reply.
      std::string whole = std::move(link.partial);
      link.partial.clear();
      RecorderReply r = TRY(RecorderReply::parse(whole));
      if (auto out = absorb_status_reply(link, std::move(r))) return LinkRead{std::move(*out)};
      continue;
    }
    if (now >= deadline) return LinkRead{};
    const bool silence_check = wait_until <= deadline && link.partial.empty();
    const auto until = std::min(wait_until, deadline);
    if (auto event = link.session->queue.pop(until - now, link.clock)) {
      if (auto audio = TRY(take_event(link, std::move(*event)))) return LinkRead{std::move(*audio)};
      continue;
    }
    if (link.session->queue.closed()) return core::fail(kStreamEndedText);
    if (!link.partial.empty()) continue;
    if (!silence_check) return LinkRead{};
    if (!TRY(connection_status(link))) return core::fail(kDisconnectedText);
  }
}

core::Result<std::optional<RecorderReply>> poll_reply_now(RecorderLink& link) {
  while (true) {
    if (!link.replies.empty()) {
      RecorderReply r = std::move(link.replies.front());
      link.replies.pop_front();
      if (auto out = absorb_status_reply(link, std::move(r))) return out;
      continue;
    }
    auto event = link.session->queue.try_pop();
    if (event) {
      if (event->kind == BridgeEventKind::Audio) return core::fail(kAudioDuringFirmwareText);
      TRY(take_event(link, std::move(*event)));
      continue;
    }
    if (link.session->queue.closed()) return core::fail(kStreamEndedText);
    // Replies carry no terminator: a tail quiet as long as next_reply waits for one is whole, so
    // a refusal sent between pieces is seen before the last piece, not never.
    if (link.partial.empty() || link.clock.mono_now() - link.last_command_notification < kPartialReplyQuiet)
      return std::optional<RecorderReply>();
    std::string whole = std::move(link.partial);
    link.partial.clear();
    RecorderReply r = TRY(RecorderReply::parse(whole));
    if (auto out = absorb_status_reply(link, std::move(r))) return out;
  }
}

core::Status write_command(RecorderLink& link, std::string_view command, std::chrono::nanoseconds limit) {
  TRY(link_failure(link));
  link.response_boundary.store(true, std::memory_order_release);
  TRY(session_failure(link));
  TRY(bluetooth_request(
      Value{{"command", std::string(command)}, {"op", "write"}, {"session", link.session_number}}, link.clock, limit));
  return {};
}

core::Result<RecorderReply> await_reply(RecorderLink& link, core::Clock::MonoTime deadline) {
  while (true) {
    if (link.clock.mono_now() >= deadline) return core::fail(kResponseTimedOutText);
    LinkRead got = TRY(next_reply(link, 100ms));
    if (auto* r = std::get_if<RecorderReply>(&got)) return std::move(*r);
    if (std::holds_alternative<AudioBytes>(got)) return core::fail(kEarlyAudioText);
  }
}

core::Status disconnect(RecorderLink& link) {
  TRY(bluetooth_request(Value{{"op", "disconnect"}, {"session", link.session_number}}, link.clock));
  return {};
}

core::Result<bool> check_recording_state(RecorderLink& link, const std::atomic<uint32_t>& cancel) {
  TRY(ensure_command_ready(link, cancel));
  TRY(write_command(link, RecorderCommand::kRecordingState));
  const auto deadline = link.clock.mono_now() + 8s;
  while (true) {
    RecorderReply r = TRY(await_reply(link, deadline));
    if (const auto* s = r.get<reply::RecordingState>()) {
      clear_boundary(link);
      return s->capturing;
    }
    if (r.is<reply::AuthRejected>()) {
      clear_boundary(link);
      return core::fail(kAuthRequiredText);
    }
    if (r.is<reply::Unrecognised>()) continue;
    return core::fail("Unexpected recorder response while checking recording state");
  }
}

core::Result<service::StorageReading> read_storage(RecorderLink& link, const std::atomic<uint32_t>& cancel) {
  TRY(ensure_command_ready(link, cancel));
  link.storage = service::StorageUnknown{};
  const uint64_t counter = link.storage_counter;
  TRY(write_command(link, RecorderCommand::kSpace));
  const auto deadline = link.clock.mono_now() + 3s;
  while (true) {
    if (link.storage_counter != counter) {
      clear_boundary(link);
      return link.storage;
    }
    if (link.clock.mono_now() >= deadline) {
      // A reading that did not come is no failure: it stays unknown and the link stays usable.
      clear_boundary(link);
      return service::StorageReading{service::StorageUnknown{}};
    }
    LinkRead got = TRY(next_reply(link, 100ms));
    if (std::holds_alternative<AudioBytes>(got)) return core::fail(kEarlyAudioText);
    if (const auto* r = std::get_if<RecorderReply>(&got)) {
      if (r->is<reply::RecordingState>() || r->is<reply::Unrecognised>()) continue;
      return core::fail("Unexpected recorder response while checking storage; reconnect before retrying");
    }
  }
}

core::Result<reply::HotspotCredentials> read_hotspot_credentials(RecorderLink& link,
                                                                 const std::atomic<uint32_t>& cancel) {
  TRY(ensure_command_ready(link, cancel));
  if (link.hotspot_read_pending.exchange(true))
    return core::fail(
        "A previous recorder hotspot credential read was not resolved. Disconnect and reconnect before retrying "
        "Wi-Fi transfer.");
  TRY(write_command(link, RecorderCommand::kHotspotCredentials));
  note_journal(link, "wifi_credentials_query_sent", Value{{"ok", true}, {"session_id", link.session_id}});
  const auto deadline = link.clock.mono_now() + 8s;
  while (true) {
    RecorderReply r = TRY(await_reply(link, deadline));
    if (auto* c = std::get_if<reply::HotspotCredentials>(&r.value)) {
      link.hotspot_read_pending.store(false, std::memory_order_release);
      clear_boundary(link);
      note_journal(link, "wifi_credentials_reply_received", Value{{"ok", true}, {"session_id", link.session_id}});
      return std::move(*c);
    }
    const auto* s = r.get<reply::RecordingState>();
    if ((s && !s->capturing) || r.is<reply::Unrecognised>()) continue;
    return core::fail("Recorder hotspot credentials were not verified");
  }
}

core::Status request_bluetooth_file(RecorderLink& link, std::string_view directory, std::string_view name) {
  const std::string command = TRY(RecorderCommand::send_file(directory, name));
  return write_command(link, command);
}

core::Status send_shutdown(RecorderLink& link, std::chrono::nanoseconds limit) {
  return write_command(link, RecorderCommand::kShutStream, limit);
}

core::Result<bool> ingress_drained(RecorderLink& link) {
  auto ingress = link.session->ingress_mu.lock();
  if (!ingress) return core::fail("Bluetooth ingress routing failed");
  TRY(link_failure(link));
  const bool empty = link.session->queue.size() == 0 && link.replies.empty() && link.partial.empty();
  TRY(link_failure(link));
  return empty;
}

core::Result<bool> ingress_quiet_since(RecorderLink& link, core::Clock::MonoTime since) {
  auto ingress = link.session->ingress_mu.lock();
  if (!ingress) return core::fail("Bluetooth ingress routing failed");
  TRY(link_failure(link));
  core::Clock::MonoTime last;
  {
    auto timing = link.session->timing_mu.lock();
    if (!timing) return core::fail("Bluetooth ingress timing failed");
    last = link.session->last_ingress;
  }
  const auto later = std::max(since, last);
  return link.clock.mono_now() - later >= 300ms && link.session->queue.size() == 0 && link.replies.empty() &&
         link.partial.empty();
}

core::Status settle_transfer_shutdown(RecorderLink& link) {
  constexpr const char* kUnresolvedStream = "Recorder transfer shutdown stream is unresolved";
  TRY(send_shutdown(link));
  const auto deadline = link.clock.mono_now() + 3s;
  std::optional<core::Clock::MonoTime> acknowledged;
  while (true) {
    if (link.clock.mono_now() >= deadline)
      return core::fail("Recorder transfer shutdown was not acknowledged or did not settle");
    if (acknowledged && TRY(ingress_quiet_since(link, *acknowledged))) {
      clear_boundary(link);
      note_journal(link, "transfer_stop_boundary",
                   Value{{"ok", true}, {"session_id", link.session_id}, {"settled", true}});
      return {};
    }
    LinkRead got = TRY(next_reply(link, 100ms));
    if (std::holds_alternative<AudioBytes>(got)) {
      // Before the acknowledgement it is the tail of the stopped stream.
      if (acknowledged) return core::fail(kUnresolvedStream);
      continue;
    }
    const auto* r = std::get_if<RecorderReply>(&got);
    if (r == nullptr) continue;
    if (r->is<reply::ShutdownAck>()) {
      acknowledged = link.clock.mono_now();
      continue;
    }
    const auto* state = r->get<reply::RecordingState>();
    if (r->is<reply::BluetoothSendSize>() || r->is<reply::WifiSendSize>() || r->is<reply::TransferOff>() ||
        r->is<reply::Unrecognised>() || (state && !state->capturing))
      continue;
    return core::fail(kUnresolvedStream);
  }
}

}  // namespace external_recorder::transport
