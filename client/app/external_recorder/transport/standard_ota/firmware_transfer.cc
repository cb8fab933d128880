/*
 * Gates one firmware upgrade behind a series of checks, then sends the image by one of two paths
 * over the same link. The checks return the firmware version and battery level that the preflight
 * callback receives. The command path writes raw pieces and interprets typed replies itself, while
 * the frame path hands the image to run_frame_session through a port. The request object carries
 * cancel and progress in and the outputs back, so a failed attempt still shows how far it got.
 */
#include "external_recorder/transport/standard_ota/firmware_transfer.h"

#include <algorithm>

#include "core/base64.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::transport::standard_ota {

using core::json::Value;
using namespace std::chrono_literals;
namespace rp = reply;

namespace {

// Shared by the waiting loop and the piece loop, so both end an attempt on the same four replies.
bool is_ota_refusal(const RecorderReply& r) {
  return r.is<rp::OtaError>() || r.is<rp::OtaWriteError>() || r.is<rp::HotspotCredentialsError>() ||
         r.is<rp::OtaTimeout>();
}
bool is_ota_reply(const RecorderReply& r) {
  return is_ota_refusal(r) || r.is<rp::OtaAccepted>() || r.is<rp::OtaOver>() || r.is<rp::OtaRunning>();
}

// The count is stored before the optional callback runs, so it is kept without a listener and
// after a later failure.
void report(StandardOtaRequest& request, uint64_t bytes, bool done) {
  request.bytes_sent = bytes;
  if (request.progress) request.progress(bytes, done);
}

// Replies until `deadline`: true for `Ok`, false for a refusal; other replies and audio wait on.
template <class Ok>
core::Result<bool> await_ota_answer(RecorderLink& link, core::Clock::MonoTime deadline, const std::atomic<uint32_t>* cancel) {
  while (true) {
    if (cancel && cancel->load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
    const auto now = link.clock.mono_now();
    if (now >= deadline) return core::fail(kTimeoutText);
    // Each read waits at most 100 ms so that a cancel is noticed. The cast rounds down, and the
    // extra 1 ms keeps a remainder of 0.4 ms from becoming a zero wait; with 30 ms left the limit
    // is 31 ms.
    const LinkRead read = TRY(next_reply(link, std::min<std::chrono::milliseconds>(
                                                    100ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms)));
    const auto* r = std::get_if<RecorderReply>(&read);
    if (r == nullptr) continue;
    if (r->is<Ok>() || is_ota_refusal(*r)) {
      link.response_boundary.store(false, std::memory_order_release);
      return r->is<Ok>();
    }
  }
}

core::Result<std::string> checks(RecorderService& service, const OtaConnection& connection, StandardOtaRequest& request,
                                 uint64_t& battery) {
  // One snapshot serves the phase, device, session and, further down, Wi-Fi tests, so the Wi-Fi
  // phase is as old as this call, not as recent as the queries before it.
  const Value live = service.state_snapshot();
  if (!core::json::text_is(core::json::member(live, "phase"), "ready")) return core::fail("recorder_not_ready");
  if (!core::json::text_is(core::json::member(core::json::member(live, "device"), "id"), request.expected_device) ||
      !core::json::text_is(core::json::member(live, "session_id"), request.expected_session))
    return core::fail("device_changed");
  if (request.image.size() > UINT32_MAX) return core::fail("package_too_large");
  if (connection.link == nullptr) return core::fail(kDisconnectedText);
  // The snapshot and the connection are obtained separately, so both must name the expected
  // session; a reconnect between them could otherwise let a different link through.
  if (connection.session_id != request.expected_session) return core::fail("device_changed");
  RecorderLink& link = *connection.link;
  const auto& cancel = *request.cancel;
  // Only the command path asks for the capacity here, because the frame session gets its own from
  // opening the port. Exactly 244 is enough.
  if (!request.standard_protocol) {
    const Value capacity = TRY(bluetooth_request(Value{{"op", "writeCapacity"}, {"session", link.session_number}}, link.clock));
    const auto n = core::json::as_unsigned(capacity);
    if (!n) return core::fail(kCapacityUnavailableText);
    if (*n < kCommandPiece) return core::fail(kCapacityInsufficientText);
  }
  if (TRY(check_recording_state(link, cancel))) return core::fail(kRecordingText);
  const auto level = TRY(query_device_info(link, DeviceValueKind::Battery, cancel));
  // No answer and an answer of another type both leave the pointer null, so an unknown charge
  // stops the upgrade just as a low one does. 30 passes, 29 does not.
  const uint64_t* percent = level ? std::get_if<uint64_t>(&*level) : nullptr;
  if (percent == nullptr) return core::fail("firmware_battery_unknown");
  if (*percent < kLowestBattery) return core::fail("firmware_battery_low");
  battery = *percent;
  std::string firmware = TRY(read_firmware_version(link, request.wifi_target, cancel));
  const auto usb = TRY(query_device_info(link, DeviceValueKind::UsbMode, cancel));
  const bool* usb_on = usb ? std::get_if<bool>(&*usb) : nullptr;
  if (usb_on == nullptr) return core::fail("firmware_usb_unknown");
  if (*usb_on) return core::fail("firmware_usb_active");
  // Asked again because the recorder can start recording while the queries above are under way.
  if (TRY(check_recording_state(link, cancel))) return core::fail(kRecordingText);
  const Value& wifi_phase = core::json::member(core::json::member(live, "wifi"), "phase");
  for (const char* busy : {"ready", "opening", "waiting_for_network"})
    if (core::json::text_is(wifi_phase, busy)) return core::fail("recorder_busy");
  if (request.standard_protocol) {
    if (request.wifi_target) return core::fail("package_target_unsupported");
    const auto state = TRY(query_device_info(link, DeviceValueKind::WifiState, cancel));
    const uint64_t* hotspot = state ? std::get_if<uint64_t>(&*state) : nullptr;
    if (hotspot == nullptr || *hotspot != 0) return core::fail("recorder_busy");
    if (TRY(check_recording_state(link, cancel))) return core::fail(kRecordingText);
  }
  return firmware;
}

core::Result<uint64_t> command_transfer(RecorderLink& link, StandardOtaRequest& request, const std::string& firmware,
                                        uint64_t battery) {
  const auto& cancel = *request.cancel;
  if (request.image.empty()) return core::fail("Firmware package is empty");
  if (request.image.size() > 999'999) return core::fail("Firmware size must fit in 6 digits");
  const uint32_t size = static_cast<uint32_t>(request.image.size());
  const std::string announce =
      TRY(request.wifi_target ? ble_ota_wifi_size_command(size) : ble_ota_size_command(size));
  // An answer left from an earlier attempt must not pass for this one's readiness.
  std::erase_if(link.replies, [](const RecorderReply& r) { return is_ota_reply(r); });
  TRY(ensure_command_ready(link, cancel));
  // A preflight error returns with mutation_started still false, which tells the caller that the
  // size was never announced.
  if (request.preflight) TRY(request.preflight(firmware, request.expected_session, battery));
  request.mutation_started = true;
  // The lambda keeps the early returns of TRY local, so a failed write, a timeout, a cancel and a
  // refusal all become the single start failure below.
  auto ready = [&]() -> core::Result<bool> {
    TRY(write_command(link, announce));
    return await_ota_answer<rp::OtaAccepted>(link, link.clock.mono_now() + kReadyLimit, &cancel);
  }();
  if (!ready || !*ready) return core::fail("firmware_ota_start_failed");

  // Sending starts at the request's own count, so it must arrive as 0 for the whole image to go
  // out.
  uint64_t sent = request.bytes_sent;
  while (sent < request.image.size()) {
    if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
    // The last piece may be short: 500 bytes go out as 244, 244 and 12.
    const size_t n = std::min<uint64_t>(kCommandPiece, request.image.size() - sent);
    const std::span<const uint8_t> piece(request.image.data() + sent, n);
    // Both calls return a status that is true on success, so the negations mean "has failed"
    // despite the names.
    if (!link_failure(link) || !session_failure(link)) return core::fail("firmware_write_failed");
    auto written = bluetooth_request(
        Value{{"bytes", core::encode_base64(piece)}, {"op", "writeBytes"}, {"session", link.session_number}}, link.clock);
    if (!written) return core::fail("firmware_write_failed");
    sent += n;
    report(request, sent, false);
    // Replies are only peeked at between pieces.
    auto pending = poll_reply_now(link);
    if (!pending) return core::fail("firmware_write_failed");
    if (*pending && is_ota_refusal(**pending)) return core::fail("firmware_ota_complete_failed");
    // No pause follows the last piece; the 500-byte image pauses twice.
    if (sent < request.image.size()) link.clock.sleep_for(kPiecePause);
  }
  if (request.await_completion) {
    auto over = [&]() -> core::Result<bool> {
      TRY(ensure_command_ready(link, cancel));
      TRY(write_command(link, RecorderCommand::kOtaOver));
      // Passing no cancel flag means that, once the finish command is written, only an answer, a
      // link error or the 20 s limit ends this wait.
      return await_ota_answer<rp::OtaOver>(link, link.clock.mono_now() + kCompleteLimit, nullptr);
    }();
    if (!over || !*over) return core::fail("firmware_ota_complete_failed");
  }
  report(request, sent, true);
  return sent;
}

}  // namespace

core::Result<uint64_t> run_standard_ota(RecorderService& service, const OtaConnection& connection,
                                        StandardOtaRequest& request) {
  uint64_t battery = 0;
  const std::string firmware = TRY(checks(service, connection, request, battery));
  RecorderLink& link = *connection.link;
  if (!request.standard_protocol) return command_transfer(link, request, firmware, battery);
  if (request.preflight) TRY(request.preflight(firmware, request.expected_session, battery));
  // Set before the cancel test and the port opening, so true means that changes may have begun,
  // not that a byte was sent.
  request.mutation_started = true;
  if (request.cancel->load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
  auto port = link_ota_port(link);
  auto sent = run_frame_session(*port, request.image, *request.cancel, link.clock, [&](uint64_t covered, bool done) {
    report(request, covered, done);
  });
  // The result is kept unopened until this is read, so the flag is filled in after a failed
  // session as well as a successful one.
  request.recorder_disconnected = link.session->disconnected.load(std::memory_order_acquire);
  return sent;
}

}  // namespace external_recorder::transport::standard_ota
