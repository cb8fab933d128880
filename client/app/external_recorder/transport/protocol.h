#pragma once
// The recorder's text command protocol. Commands are "TRLM_BLE" followed by "&"-separated fields,
// written exactly as formed (no terminator); replies are "TRLM_DEV" followed by "&"-separated
// fields, arriving in Bluetooth notifications that may split one reply or pack several together.
// Everything here is a pure function of its arguments: the only state is the receive buffer the
// caller owns, bounded at kMaxReceiveBufferBytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace external_recorder::transport {

inline constexpr size_t kMaxReceiveBufferBytes = 16'384;
inline constexpr uint64_t kMaxListEntries = 10'000;
inline constexpr size_t kMaxArgumentBytes = 1'024;

inline constexpr const char* kUnsafeNameText =
    "The recorder returned a name that cannot be represented safely in its command protocol";
inline constexpr const char* kBufferLimitText = "Recorder command buffer limit exceeded";
inline constexpr const char* kNotUtf8Text = "Recorder command is not valid UTF-8";
inline constexpr const char* kMalformedCredentialsText = "Malformed recorder hotspot credentials";
inline constexpr const char* kMalformedPrefixText = "Malformed recorder command prefix";
inline constexpr const char* kMalformedResponseText = "Malformed recorder response";
inline constexpr const char* kListLimitText = "Recorder list exceeds the supported limit of 10,000 entries";
inline constexpr const char* kFirmwareSizeText = "Firmware size must fit in 6 digits";

// Commands the program sends. Arguments from outside (directory and file names, the binding key)
// pass check_argument first; the builders below do so themselves.
struct RecorderCommand {
  static constexpr const char* kListDirs = "TRLM_BLE&LIST_DIRS";
  static constexpr const char* kSpace = "TRLM_BLE&SPACE";
  static constexpr const char* kRecordingState = "TRLM_BLE&STE";
  static constexpr const char* kShutStream = "TRLM_BLE&SHUT";
  static constexpr const char* kHotspotCredentials = "TRLM_BLE&WIFI";
  static constexpr const char* kHotspotState = "TRLM_BLE&WIFIS";
  static constexpr const char* kHotspotOpen = "TRLM_BLE&WIFIO";
  static constexpr const char* kHotspotClose = "TRLM_BLE&WIFIC";
  static constexpr const char* kBattery = "TRLM_BLE&BAT";
  static constexpr const char* kFirmware = "TRLM_BLE&FW";
  static constexpr const char* kWifiFirmware = "TRLM_BLE&WF";
  static constexpr const char* kMac = "TRLM_BLE&MAC";
  static constexpr const char* kClock = "TRLM_BLE&GT";
  static constexpr const char* kRecordMode = "TRLM_BLE&REC&SECEN";
  static constexpr const char* kUsbMode = "TRLM_BLE&GET&USB";
  static constexpr const char* kOtaOver = "TRLM_BLE&OT&OVER";

  // The text unchanged when it is 1 to 1,024 bytes, holds no U+0000..U+001F, "&" or
  // U+007F..U+009F, and no "TRLM_"; else kUnsafeNameText.
  static core::Result<std::string> check_argument(std::string_view text);

  static core::Result<std::string> list_files(std::string_view directory);
  static core::Result<std::string> authenticate(std::string_view key);
  static core::Result<std::string> send_file(std::string_view directory, std::string_view name);
  static core::Result<std::string> wifi_send_file(std::string_view directory, std::string_view name);
};

// Both values already checked by the caller.
std::string ble_d_command(std::string_view directory, std::string_view name);
core::Result<std::string> ble_ota_size_command(uint32_t size);
core::Result<std::string> ble_ota_wifi_size_command(uint32_t size);

namespace reply {
#define VESPERLYN_RECORDER_EMPTY_REPLY(Name) \
  struct Name {                              \
    bool operator==(const Name&) const = default; \
  }
struct RecordingState { bool capturing = false; bool operator==(const RecordingState&) const = default; };
struct DirectoryEntry { std::string name; bool operator==(const DirectoryEntry&) const = default; };
struct DirectoryCount { uint64_t count = 0; bool operator==(const DirectoryCount&) const = default; };
struct FileEntry {
  std::string directory;
  std::string name;
  uint64_t duration_sec = 0;
  uint64_t size_bytes = 0;
  bool operator==(const FileEntry&) const = default;
};
struct FileCount { uint64_t count = 0; bool operator==(const FileCount&) const = default; };
struct BluetoothSendSize { uint64_t size = 0; bool operator==(const BluetoothSendSize&) const = default; };
struct Storage { uint64_t free = 0; uint64_t total = 0; bool operator==(const Storage&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(StorageUnavailable);
struct CaptureStatus { std::string text; bool operator==(const CaptureStatus&) const = default; };
struct CaptureTimer {
  std::string text;
  std::optional<uint64_t> seconds;
  bool operator==(const CaptureTimer&) const = default;
};
struct Battery { uint64_t percent = 0; bool operator==(const Battery&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(BatteryUnknown);
struct Firmware { std::string version; bool operator==(const Firmware&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(FirmwareUnknown);
struct WifiFirmware { std::string version; bool operator==(const WifiFirmware&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(WifiFirmwareUnknown);
struct Clock { std::string text; bool operator==(const Clock&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(ClockUnknown);
struct MacAddress { std::string address; bool operator==(const MacAddress&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(MacAddressUnknown);
struct RecordMode { bool call = false; bool operator==(const RecordMode&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(RecordModeUnknown);
struct UsbMode { bool enabled = false; bool operator==(const UsbMode&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(UsbModeUnknown);
VESPERLYN_RECORDER_EMPTY_REPLY(WifiStateUnknown);
struct WifiSendSize { uint64_t size = 0; bool operator==(const WifiSendSize&) const = default; };
VESPERLYN_RECORDER_EMPTY_REPLY(HotspotOpened);
VESPERLYN_RECORDER_EMPTY_REPLY(HotspotClosed);
struct WifiState { uint64_t value = 0; bool operator==(const WifiState&) const = default; };
// Read from the device at run time: never stored or journalled by this layer.
struct HotspotCredentials {
  std::string network_name;
  std::string password;
  bool operator==(const HotspotCredentials&) const = default;
};
VESPERLYN_RECORDER_EMPTY_REPLY(TransferOff);
VESPERLYN_RECORDER_EMPTY_REPLY(SendRefused);
VESPERLYN_RECORDER_EMPTY_REPLY(ShutdownAck);
VESPERLYN_RECORDER_EMPTY_REPLY(OtaAccepted);
VESPERLYN_RECORDER_EMPTY_REPLY(OtaOver);
VESPERLYN_RECORDER_EMPTY_REPLY(OtaError);
VESPERLYN_RECORDER_EMPTY_REPLY(OtaWriteError);
VESPERLYN_RECORDER_EMPTY_REPLY(HotspotCredentialsError);
VESPERLYN_RECORDER_EMPTY_REPLY(OtaRunning);
VESPERLYN_RECORDER_EMPTY_REPLY(OtaTimeout);
VESPERLYN_RECORDER_EMPTY_REPLY(AuthAccepted);
VESPERLYN_RECORDER_EMPTY_REPLY(AuthRejected);
VESPERLYN_RECORDER_EMPTY_REPLY(DeleteDone);
VESPERLYN_RECORDER_EMPTY_REPLY(DeleteFailed);
VESPERLYN_RECORDER_EMPTY_REPLY(Unrecognised);
#undef VESPERLYN_RECORDER_EMPTY_REPLY
}  // namespace reply

// One decoded reply: a closed set, in the order of the protocol's reply list.
struct RecorderReply {
  using Value = std::variant<
      reply::RecordingState, reply::DirectoryEntry, reply::DirectoryCount, reply::FileEntry, reply::FileCount,
      reply::BluetoothSendSize, reply::Storage, reply::StorageUnavailable, reply::CaptureStatus,
      reply::CaptureTimer, reply::Battery, reply::BatteryUnknown, reply::Firmware, reply::FirmwareUnknown,
      reply::WifiFirmware, reply::WifiFirmwareUnknown, reply::Clock, reply::ClockUnknown, reply::MacAddress,
      reply::MacAddressUnknown, reply::RecordMode, reply::RecordModeUnknown, reply::UsbMode,
      reply::UsbModeUnknown, reply::WifiStateUnknown, reply::WifiSendSize, reply::HotspotOpened,
      reply::HotspotClosed, reply::WifiState, reply::HotspotCredentials, reply::TransferOff, reply::SendRefused,
      reply::ShutdownAck, reply::OtaAccepted, reply::OtaOver, reply::OtaError, reply::OtaWriteError,
      reply::HotspotCredentialsError, reply::OtaRunning, reply::OtaTimeout, reply::AuthAccepted,
      reply::AuthRejected, reply::DeleteDone, reply::DeleteFailed, reply::Unrecognised>;
  Value value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
  bool operator==(const RecorderReply&) const = default;

  // Appends one notification's bytes to `buffer` and cuts every complete reply out of it, in
  // arrival order; an incomplete tail stays. Over kMaxReceiveBufferBytes the bytes are refused and
  // the buffer stays as it was. A reply that fails to decode fails the call: the replies decoded
  // before it in this call are discarded, its bytes are gone and the rest stays buffered.
  static core::Result<std::vector<RecorderReply>> drain_frames(std::string& buffer, std::span<const uint8_t> bytes);
  static core::Result<std::vector<RecorderReply>> drain_frames(std::string& buffer, std::string_view bytes);
  // One complete reply.
  static core::Result<RecorderReply> parse(std::string_view bytes);
  // ASCII digits only, at most 2^64 - 1; the errors name `field`.
  static core::Result<uint64_t> parse_number(std::string_view text, std::string_view field);
};

// The variant's name, for journal fields and test messages (never its values).
std::string_view reply_kind(const RecorderReply& reply);

}  // namespace external_recorder::transport
