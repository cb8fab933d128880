/*
 * Carries out the frame protocol from opening the port until the recorder leaves. After the
 * handshake, run_frame_session loops over received frames: image requests go to answer_request, a
 * result ends the session, and other commands fail it. FrameSessionState keeps the deadline,
 * coverage and request limits across those requests. LinkOtaPort adapts the recorder link, turning
 * queued bridge events into reassembly bytes or rejecting them as stray, and it stashes an event
 * popped while waiting so that the next pump handles it first.
 */
#include "external_recorder/transport/standard_ota/ota_session.h"

#include <algorithm>

#include "core/base64.h"
#include "external_recorder/transport/recorder_link.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::transport::standard_ota {

using core::json::Value;
using namespace std::chrono_literals;

namespace {

bool cancelled(const std::atomic<uint32_t>& cancel) { return cancel.load(std::memory_order_acquire) != 0; }

core::Status fail_protocol() { return core::fail(kProtocolFailedText); }

core::Result<Frame> receive_frame(OtaPort& port, Reassembly& incoming, const std::atomic<uint32_t>& cancel,
                                  const core::Clock& clock) {
  const auto until = clock.mono_now() + kFrameLimit;
  while (true) {
    TRY(port.link_check());
    // A frame already reassembled is returned before the cancel test and without pumping, so
    // several frames from one notification come out in order on successive calls.
    if (auto frame = incoming.next()) return std::move(*frame);
    if (cancelled(cancel)) return core::fail(kCanceledText);
    TRY(port.pump(incoming));
    TRY(port.link_failure());
    // Tried again before the clock is read, so a frame completed by this pump is returned even if
    // the limit has just passed.
    if (auto frame = incoming.next()) return std::move(*frame);
    const auto now = clock.mono_now();
    if (now >= until) return core::fail(kTimeoutText);
    port.wait_for_notification(std::min<std::chrono::nanoseconds>(kSlice, until - now));
  }
}

core::Result<Fields> await_response(OtaPort& port, Reassembly& incoming, const std::atomic<uint32_t>& cancel,
                                    const core::Clock& clock, uint8_t command) {
  const Frame frame = TRY(receive_frame(port, incoming, cancel, clock));
  // During the handshake, a frame with another command is a failure and is not set aside for
  // later.
  if (frame.command != command) return core::fail(kProtocolFailedText);
  return parse_fields(frame.payload);
}

core::Status answer_request(OtaPort& port, Reassembly& incoming, FrameSessionState& state,
                            std::span<const uint8_t> image, uint64_t offset, uint64_t length,
                            const std::atomic<uint32_t>& cancel, const core::Clock& clock, const OtaProgress& progress) {
  // Numbering restarts with each request. A 1000-byte range with 400-byte packets goes out as 400,
  // 400 and 200 bytes, numbered 0, 1 and 2. The caller must already have checked that the range
  // lies inside the image.
  state.sequence = 0;
  const uint64_t end = offset + length;
  for (uint64_t at = offset; at < end;) {
    if (cancelled(cancel)) return core::fail(kCanceledText);
    // Tested before each frame because the session loop does not regain control until the whole
    // range is answered.
    if (clock.mono_now() >= state.deadline) return core::fail(kTimeoutText);
    TRY(port.pump(incoming));
    // The recorder stays silent while its request is being answered.
    if (incoming.holds_anything()) return fail_protocol();
    const uint64_t n = std::min<uint64_t>(state.packet_size, end - at);
    TRY(port.write_frame(build_data_frame(state.sequence, image.subspan(at, n))));
    // Counts repeated bytes too, unlike the coverage on the next line, so it can limit how much is
    // sent in total.
    state.requested_total += n;
    state.covered.mark(at, n);
    if (progress) progress(state.covered.covered(), false);
    at += n;
    ++state.sequence;  // wraps after 255
  }
  return {};
}

// Waits in slices that notice a cancel; true when the wait ran out uncancelled.
bool settle(const std::atomic<uint32_t>& cancel, const core::Clock& clock) {
  const auto until = clock.mono_now() + kSettle;
  while (clock.mono_now() < until) {
    if (cancelled(cancel)) return false;
    clock.sleep_for(std::min<std::chrono::nanoseconds>(kSlice, until - clock.mono_now()));
  }
  return !cancelled(cancel);
}

}  // namespace

core::Result<uint64_t> run_frame_session(OtaPort& port, std::span<const uint8_t> image,
                                         const std::atomic<uint32_t>& cancel, const core::Clock& clock,
                                         const OtaProgress& progress) {
  if (image.size() > UINT32_MAX) return core::fail(kProtocolFailedText);
  const uint64_t capacity = TRY(port.open(kOpenLimit));
  if (capacity < kMinWriteCapacity) return core::fail(kCapacityInsufficientText);
  Reassembly incoming;
  if (!settle(cancel, clock)) return core::fail(kCanceledText);
  TRY(port.pump(incoming));
  // Counts bytes, not frames, so even a partial frame that arrives before the hello fails the
  // session.
  if (incoming.received() > 0) return core::fail(kProtocolFailedText);

  // On the wire this is 09 01 80 04 00, then the single field 09 01 00 01.
  TRY(port.write_frame(build_frame(kHello, encode_fields({{9, {1}}}))));
  const Fields hello = TRY(await_response(port, incoming, cancel, clock, kHello));
  // Both fields are read before either is judged, so a missing or wrongly sized one is a protocol
  // failure, not a rejection.
  const uint32_t result = TRY(field_number(hello, 127, 4));
  const uint32_t support = TRY(field_number(hello, 9, 1));
  if (result != 100000) return core::fail(kRejectedText);
  // Only the lowest bit matters: 1 and 3 pass, 2 does not.
  if ((support & 1) == 0) return core::fail(kUnsupportedText);

  TRY(port.write_frame(build_frame(kParameters, {})));
  const Fields parameters = TRY(await_response(port, incoming, cancel, clock, kParameters));
  const uint32_t packet = TRY(field_number(parameters, 3, 2));
  // The values of these two fields are not used, but each must be present and two bytes wide.
  TRY(field_number(parameters, 1, 2));
  TRY(field_number(parameters, 2, 2));
  const uint32_t reserved_a = TRY(field_number(parameters, 4, 2));
  const uint32_t reserved_b = TRY(field_number(parameters, 5, 1));
  // These bounds make the 16-bit cast below lossless, and refusing 0 keeps answer_request from
  // looping without advancing.
  if (packet < 1 || packet > kMaxFramePayload || reserved_a != 0 || reserved_b != 0)
    return core::fail(kUnsupportedText);

  FrameSessionState state(image.size());
  state.packet_size = static_cast<uint16_t>(packet);
  TRY(port.write_frame(build_frame(kStart, encode_fields({{1, {1}}}))));
  // The clock starts after the start frame is written, so the handshake does not use up transfer
  // time.
  state.deadline = clock.mono_now() + kTransferLimit;

  while (true) {
    if (clock.mono_now() >= state.deadline) return core::fail(kTimeoutText);
    const Frame frame = TRY(receive_frame(port, incoming, cancel, clock));
    const Fields fields = TRY(parse_fields(frame.payload));
    if (frame.command == kImageRequest) {
      const uint64_t offset = TRY(field_number(fields, 1, 4));
      const uint64_t length = TRY(field_number(fields, 2, 4));
      const uint32_t flag = TRY(field_number(fields, 3, 1));
      // The offset is tested first so that the subtraction cannot wrap. In a 1000-byte image,
      // offset 900 allows length 100 but not 101.
      if (length < 1 || length > kMaxRequestLength || offset > image.size() || length > image.size() - offset || flag != 0)
        return core::fail(kProtocolFailedText);
      uint32_t& count = state.request_counts[{static_cast<uint32_t>(offset), static_cast<uint32_t>(length)}];
      // A new pair starts at 0, so the fourth request for the same offset and length fails.
      // Overlapping ranges with other bounds are counted separately and are held back by the
      // budget below.
      if (++count > kMaxRangeRepeats) return core::fail(kProtocolFailedText);
      // Allows four times the image size over the whole session: for 1000 bytes, a request that
      // would bring the total to 4001 fails before any of it is sent.
      if (state.requested_total + length > kRequestBudgetFactor * image.size()) return core::fail(kProtocolFailedText);
      TRY(answer_request(port, incoming, state, image, offset, length, cancel, clock, progress));
      continue;
    }
    if (frame.command == kResult) {
      if (TRY(field_number(fields, 1, 1)) != 1) return core::fail(kRejectedText);
      // Acceptance needs at least one byte sent but not full coverage, since the recorder chooses
      // the ranges; the caller receives the actual count.
      if (state.covered.covered() == 0) return core::fail(kProtocolFailedText);
      TRY(port.link_check());
      if (progress) progress(state.covered.covered(), true);
      const auto until = clock.mono_now() + kLeaveLimit;
      // If the recorder is still there when the limit passes, the session succeeds all the same;
      // only a failed link check turns this wait into an error.
      while (clock.mono_now() < until && !port.recorder_left()) {
        TRY(port.link_check());
        clock.sleep_for(kSlice);
      }
      return state.covered.covered();
    }
    return core::fail(kProtocolFailedText);
  }
}

namespace {

class LinkOtaPort final : public OtaPort {
 public:
  explicit LinkOtaPort(RecorderLink& link) : link_(link) {}

  core::Result<uint64_t> open(std::chrono::nanoseconds limit) override {
    TRY(session_failure(link_));
    auto answer = bluetooth_request(Value{{"op", "standardOtaOpen"}, {"session", link_.session_number}}, link_.clock, limit);
    if (!answer) {
      // The timeout is recognised by its exact message, so if the bridge's wording changes, the
      // raw error is returned in place of the timeout code.
      if (answer.error().message == "Bluetooth standardOtaOpen timed out") return core::fail(kTimeoutText);
      return std::unexpected(answer.error());
    }
    const auto capacity = core::json::as_unsigned(core::json::member(*answer, "ota_write_capacity"));
    if (!capacity) return core::fail(kCapacityUnavailableText);
    return *capacity;
  }

  core::Status write_frame(std::span<const uint8_t> frame) override {
    TRY(bluetooth_request(
        Value{{"frame", core::encode_base64(frame)}, {"op", "standardOtaWrite"}, {"session", link_.session_number}},
        link_.clock));
    return {};
  }

  core::Status pump(Reassembly& into) override {
    TRY(transport::link_failure(link_));
    while (true) {
      // The stashed event was popped before the ones still queued, so taking it first preserves
      // their arrival order.
      std::optional<BridgeEvent> event = std::exchange(stash_, std::nullopt);
      if (!event) event = link_.session->queue.try_pop();
      if (!event) break;
      TRY(take(into, std::move(*event)));
    }
    // The library's disconnect notice alone does not end a reader; a stream whose senders are
    // gone does.
    if (link_.session->queue.closed()) return core::fail(kDisconnectedText);
    return {};
  }

  core::Status link_check() override {
    auto& session = *link_.session;
    if (session.failed.load(std::memory_order_acquire)) return core::fail(kSessionOverflowText);
    auto* bridge = external_recorder::transport::shared_bluetooth_bridge_if_created();
    auto failure = session.failure_mu.lock();
    if (!failure) return core::fail("Bluetooth status routing failed");
    if (bridge != nullptr && bridge->routing_failed.load(std::memory_order_acquire))
      return core::fail("Bluetooth callback routing failed");
    if (session.failure) {
      // Both the message prefix and the flag are required; a failure with this text but no
      // recorded disconnect is still returned as an error.
      if (session.failure->starts_with("The recorder disconnected") && session.disconnected.load(std::memory_order_acquire))
        return {};
      return core::fail(*session.failure);
    }
    return {};
  }

  core::Status link_failure() override { return transport::link_failure(link_); }
  bool recorder_left() override { return link_.session->disconnected.load(std::memory_order_acquire); }

  void wait_for_notification(std::chrono::nanoseconds limit) override {
    // An event already stashed makes this return at once, so it is never overwritten and lost.
    if (!stash_) stash_ = link_.session->queue.pop(limit, link_.clock);
  }

 private:
  core::Status take(Reassembly& into, BridgeEvent event) {
    switch (event.kind) {
      case BridgeEventKind::Ota:
        return into.feed(std::span(reinterpret_cast<const uint8_t*>(event.bytes.data()), event.bytes.size()));
      case BridgeEventKind::Audio:
        return core::fail(kRecordingText);
      case BridgeEventKind::Command: {
        auto decoded = RecorderReply::drain_frames(link_.partial, event.bytes);
        if (!decoded) return std::unexpected(decoded.error());
        for (auto& r : *decoded) {
          // Replies used up by the status handling, unrecognised ones and a recording state that
          // is not capturing may arrive in mid-transfer. Another reply here ends the session.
          auto handed_on = absorb_status_reply(link_, std::move(r));
          if (!handed_on || handed_on->is<reply::Unrecognised>()) continue;
          if (const auto* state = handed_on->get<reply::RecordingState>(); state && !state->capturing) continue;
          return core::fail(kProtocolFailedText);
        }
        return {};
      }
    }
    return core::fail(kProtocolFailedText);
  }

  // Held by reference, so the link must outlive the port that link_ota_port returns.
  RecorderLink& link_;
  std::optional<BridgeEvent> stash_;
};

}  // namespace

std::unique_ptr<OtaPort> link_ota_port(RecorderLink& link) { return std::make_unique<LinkOtaPort>(link); }

}  // namespace external_recorder::transport::standard_ota
