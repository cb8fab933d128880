#include "firmware_upgrade/ble_upgrade.h"

#include "external_recorder/transport/standard_ota/firmware_transfer.h"

namespace firmware_upgrade {

namespace tr = external_recorder::transport;
using core::json::Value;

namespace {

std::unexpected<core::Error> ble_refusal(const char* code) { return core::fail(code, code); }

std::string live_session_of(external_recorder::RecorderService& service) {
  return core::json::member_text(service.live_state_copy(), "session_id");
}

// The steps between the scan's start and the version read; `link` holds the new session.
core::Result<std::string> reconnect_and_read(const RecorderReach& reach, const BleReadBack& request,
                                             const std::atomic<uint32_t>& cancel,
                                             std::unique_ptr<tr::RecorderLink>& link, tr::ScanState& scan) {
  const core::Clock& clock = *reach.clock;
  TRY(tr::start_scan(scan, clock));
  std::optional<tr::ScanCandidate> found;
  auto scanned = [&]() -> core::Status {
    const auto deadline = clock.mono_now() + kSameDeviceScanLimit;
    for (;;) {
      if (cancel.load(std::memory_order_acquire) != 0) return ble_refusal("canceled");
      const auto candidates = TRY(tr::read_scan_candidates(scan, clock));
      for (const tr::ScanCandidate& c : candidates)
        if (c.id == request.device_id) found = c;
      if (found) return {};
      if (clock.mono_now() >= deadline) return ble_refusal("firmware_same_device_not_found");
      clock.sleep_for(kSameDeviceScanPause);
    }
  }();
  (void)tr::stop_scan(scan, clock);  // in every case
  TRY(scanned);

  link = TRY(tr::connect(scan, found->id, clock));
  // The same session would mean the recorder never restarted into the new firmware.
  if (link->session_id == request.session_id) return ble_refusal("firmware_fresh_session_required");
  reach.service->publish_connecting(tr::serialize_candidate(*found), link->session_id);
  if (request.binding_key) {
    if (!tr::check_binding_key(*request.binding_key)) return ble_refusal("firmware_binding_key_invalid");
    if (auto authed = tr::authenticate(*link, *request.binding_key, cancel); !authed) {
      if (authed.error().message == tr::kKeyRejectedText) return ble_refusal("firmware_binding_key_invalid");
      return std::unexpected(authed.error());
    }
  }
  auto recording = tr::check_recording_state(*link, cancel);
  if (!recording) {
    if (recording.error().message == tr::kAuthRequiredText) return ble_refusal("firmware_binding_key_required");
    return std::unexpected(recording.error());
  }
  if (*recording) return ble_refusal("recorder_recording");
  std::string version = TRY(tr::read_firmware_version(*link, request.target == "wifi_module", cancel));
  if (TRY(tr::check_recording_state(*link, cancel))) return ble_refusal("recorder_recording");
  return version;
}

}  // namespace

BleTransferOutcome run_ble_transfer(const RecorderReach& reach, BleTransfer& transfer) {
  BleTransferOutcome outcome;
  auto claimed = reach.service->begin_firmware_upgrade_operation();
  if (!claimed) {
    outcome.result = std::unexpected(claimed.error());
    return outcome;
  }
  tr::standard_ota::StandardOtaRequest request;
  request.expected_device = transfer.device_id;
  request.expected_session = transfer.session_id;
  request.image = transfer.payload;
  request.standard_protocol = true;
  request.wifi_target = transfer.target == "wifi_module";
  request.cancel = claimed->cancel;
  request.preflight = transfer.admit;
  request.progress = [&transfer](uint64_t bytes, bool done) {
    if (transfer.progress) transfer.progress(bytes, done);
  };
  reach.with_link([&](std::unique_ptr<tr::RecorderLink>& link, tr::ScanState&) {
    const tr::standard_ota::OtaConnection connection{link.get(), link ? live_session_of(*reach.service) : std::string()};
    auto sent = tr::standard_ota::run_standard_ota(*reach.service, connection, request);
    outcome.write_started = request.mutation_started;
    outcome.natural_disconnect = request.recorder_disconnected;
    outcome.bytes = sent ? *sent : request.bytes_sent;
    if (!sent) outcome.result = std::unexpected(sent.error());
    if (request.mutation_started && (!sent || request.recorder_disconnected)) {
      if (link) (void)tr::disconnect(*link);
      link.reset();
      reach.service->publish_disconnected(std::nullopt);
    }
  });
  return outcome;  // the claim ends here: the slot is free again
}

core::Result<std::string> read_back_version(const RecorderReach& reach, const BleReadBack& request) {
  auto claimed = TRY(reach.service->begin_firmware_upgrade_operation());
  core::Result<std::string> version = ble_refusal("firmware_upgrade_device_unavailable");
  reach.with_link([&](std::unique_ptr<tr::RecorderLink>& link, tr::ScanState& scan) {
    if (link) (void)tr::disconnect(*link);
    link.reset();
    reach.service->publish_disconnected(std::nullopt);
    version = reconnect_and_read(reach, request, *claimed.cancel, link, scan);
    if (link) (void)tr::disconnect(*link);
    link.reset();
    if (version) {
      reach.service->publish_disconnected(std::nullopt);
    } else {
      reach.service->publish_disconnected(version.error().message);
    }
  });
  return version;
}

}  // namespace firmware_upgrade
