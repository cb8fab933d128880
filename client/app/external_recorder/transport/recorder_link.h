#pragma once
// The Bluetooth link of one connected recorder and every command exchange on it.
//
// Response boundary: clear (idle) -> set by write_command -> cleared by the operation that
// consumed the proper answer. A failed exchange leaves it set, and ensure_command_ready then
// refuses every further command until a new connection replaces the link. The link has no lock:
// the recorder service's connection lock runs one exchange at a time; the flags are atomics
// shared with the bridge callback.
//
// Device values and storage readings never reach a waiting command as replies: the router
// (absorb_status_reply) puts them into the link's slots, and the read watches the slot's counter.
// Every slot value, "not reported" included, carries the kind it answers, so a late answer to an
// earlier read is dropped instead of answering the current one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/bridge_channel.h"
#include "external_recorder/transport/device_file.h"
#include "external_recorder/transport/protocol.h"
#include "external_recorder/transport/scan_order.h"

namespace external_recorder::transport {

inline constexpr const char* kCanceledCommandText = "Recorder operation canceled";
inline constexpr const char* kUnresolvedBoundaryText =
    "Previous recorder command has an unresolved response boundary; reconnect before retrying";
inline constexpr const char* kResponseTimedOutText = "Recorder response timed out; reconnect before retrying";
inline constexpr const char* kEarlyAudioText =
    "The recorder is sending audio before a download has started. End any active recording on your device, "
    "then reconnect and retry";
inline constexpr const char* kStreamEndedText = "The recorder notification stream ended; reconnect before retrying";
inline constexpr const char* kAudioDuringFirmwareText = "The recorder is sending audio during firmware transfer";
inline constexpr const char* kDisconnectedText = "The recorder disconnected";
inline constexpr const char* kScanAgainText = "Scan again and select a discovered recorder";
inline constexpr const char* kAlreadyConnectedText = "Disconnect the current recorder before connecting another";
inline constexpr const char* kBindingKeyRuleText =
    "Enter the existing binding key (1–16 ASCII characters); resetting hardware binding is not supported";
inline constexpr const char* kKeyRejectedText = "Binding key was rejected";
inline constexpr const char* kAuthRequiredText = "Recorder authentication is required";
inline constexpr const char* kStillRecordingText =
    "Your recorder is still recording. End the recording on your device, then reconnect and retry";
inline constexpr const char* kCaptureDuringInfoText = "Recorder capture started during the device information read";

enum class DeviceValueKind : uint8_t {
  Battery = 0, Firmware = 1, WifiFirmware = 2, Mac = 3, Clock = 4, RecordMode = 5, UsbMode = 6, WifiState = 7
};
// What one device-value answer carried: a number (battery, Wi-Fi state), a text (versions, MAC,
// clock), a flag (record mode: call; USB mode), or nothing (the recorder's no-value answer).
using DeviceValue = std::variant<std::monostate, uint64_t, std::string, bool>;
struct DeviceValueAnswer {
  DeviceValueKind kind;
  DeviceValue value;
};

struct AudioBytes {
  std::string bytes;
};
// One read of the link: nothing within the wait, a reply, or audio bytes.
using LinkRead = std::variant<std::monostate, RecorderReply, AudioBytes>;

struct RecorderLink {
  RecorderLink(uint64_t number, std::shared_ptr<BridgeSession> entry, const core::Clock& clock);
  ~RecorderLink();  // ends the session's registration
  RecorderLink(const RecorderLink&) = delete;
  RecorderLink& operator=(const RecorderLink&) = delete;

  const uint64_t session_number;
  const std::string session_id;  // UUID v4, for the journal
  std::shared_ptr<BridgeSession> session;
  const core::Clock& clock;
  // The recorder diagnostics journal; never given a key, a password or a hotspot name.
  std::function<void(std::string_view event, core::json::Value fields)> journal;

  std::string partial;                  // Part of a reply not yet terminated (at most 16 KiB)
  std::deque<RecorderReply> replies;    // decoded, not yet consumed
  core::Clock::MonoTime last_command_notification;
  std::optional<bool> recording;
  std::optional<service::CaptureDetail> capture;
  service::StorageReading storage;
  uint64_t storage_counter = 0;
  std::optional<DeviceValueAnswer> device_value;
  uint64_t device_counter = 0;
  std::atomic<bool> response_boundary{false};
  std::atomic<bool> hotspot_read_pending{false};
  std::atomic<bool> wifi_state_read_pending{false};
};

// --- link health and reading -------------------------------------------------------------------
core::Status link_failure(RecorderLink& link);
core::Status session_failure(RecorderLink& link);
core::Status ensure_command_ready(RecorderLink& link, const std::atomic<uint32_t>& cancel);
std::optional<RecorderReply> absorb_status_reply(RecorderLink& link, RecorderReply reply);
core::Result<LinkRead> next_reply(RecorderLink& link, std::chrono::milliseconds limit);
// One pending reply without waiting, between the pieces of a firmware transfer: none when nothing
// is pending; an over-the-air frame, audio or an ended notification stream fails.
core::Result<std::optional<RecorderReply>> poll_reply_now(RecorderLink& link);
core::Result<bool> connection_status(RecorderLink& link);
// Nothing queued, buffered or partly framed.
core::Result<bool> ingress_drained(RecorderLink& link);
// As ingress_drained, and quiet for 300 ms since the later of `since` and the last notification.
core::Result<bool> ingress_quiet_since(RecorderLink& link, core::Clock::MonoTime since);

// --- session commands ----------------------------------------------------------------------------
// The bridge's write of `command`, bounded by `limit`.
core::Status write_command(RecorderLink& link, std::string_view command,
                           std::chrono::nanoseconds limit = kBridgeRequestTimeout);
core::Result<RecorderReply> await_reply(RecorderLink& link, core::Clock::MonoTime deadline);
core::Status disconnect(RecorderLink& link);
core::Result<bool> check_recording_state(RecorderLink& link, const std::atomic<uint32_t>& cancel);
core::Result<service::StorageReading> read_storage(RecorderLink& link, const std::atomic<uint32_t>& cancel);
core::Result<reply::HotspotCredentials> read_hotspot_credentials(RecorderLink& link,
                                                                 const std::atomic<uint32_t>& cancel);
core::Status request_bluetooth_file(RecorderLink& link, std::string_view directory, std::string_view name);
core::Status send_shutdown(RecorderLink& link, std::chrono::nanoseconds limit = kBridgeRequestTimeout);
// Stops a running transfer stream and waits until the link is quiet again.
core::Status settle_transfer_shutdown(RecorderLink& link);

// --- scan and connect ------------------------------------------------------------------------------
struct ScanState {
  core::json::Value scan_status;          // the last candidates reply's `scan`
  std::set<std::string> candidate_ids;    // of the last list read
};
core::Status start_scan(ScanState& scan, const core::Clock& clock = core::real_clock());
core::Status stop_scan(ScanState& scan, const core::Clock& clock = core::real_clock());
core::Result<std::vector<ScanCandidate>> read_scan_candidates(ScanState& scan,
                                                              const core::Clock& clock = core::real_clock());
core::Result<std::unique_ptr<RecorderLink>> connect(ScanState& scan, std::string_view candidate_id,
                                                    const core::Clock& clock = core::real_clock());
core::json::Value serialize_candidate(const ScanCandidate& candidate);

// --- authentication and listing --------------------------------------------------------------------
struct FileListing {
  bool recording = false;
  std::vector<DeviceFile> files;
};
inline constexpr size_t kMaxListedDirectories = 1'000;
inline constexpr size_t kMaxListedFiles = 10'000;
core::Status check_binding_key(std::string_view key);
core::Status authenticate(RecorderLink& link, std::string_view key, const std::atomic<uint32_t>& cancel);
// Refuses a recorder that captures (kStillRecordingText).
core::Result<FileListing> list_files(RecorderLink& link, const std::atomic<uint32_t>& cancel);
// Lists a recorder that captures too, with `recording` set.
core::Result<FileListing> authenticate_and_list(RecorderLink& link, std::optional<std::string_view> key,
                                                const std::atomic<uint32_t>& cancel);

// --- device information ----------------------------------------------------------------------------
// The value of the asked kind, or none when the recorder did not report it.
core::Result<std::optional<DeviceValue>> query_device_info(RecorderLink& link, DeviceValueKind kind,
                                                           const std::atomic<uint32_t>& cancel);
core::Result<std::string> read_firmware_version(RecorderLink& link, bool wifi_module,
                                                const std::atomic<uint32_t>& cancel);
std::string_view device_value_command(DeviceValueKind kind);

}  // namespace external_recorder::transport
