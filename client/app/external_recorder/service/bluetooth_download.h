#pragma once
// One recorder file over the Bluetooth link: after the request, the recorder streams the file's
// bytes as audio notifications on the link that carries its text replies. The file is whole only
// when the recorder signalled its end, every declared byte arrived, 300 ms passed and the link is
// drained; a byte beyond the declared size is refused before it is written. A cancel stops the
// recorder's stream first and answers "canceled" only once that shutdown has settled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "external_recorder/wifi/wifi_download.h"

namespace external_recorder {
class RecorderService;
namespace transport {
struct RecorderLink;
}
}  // namespace external_recorder

namespace external_recorder::service {

using ReceiveSink = wifi::ReceiveSink;

inline constexpr std::chrono::seconds kBluetoothFileLimit{3600};
inline constexpr std::chrono::seconds kBluetoothStallLimit{30};
inline constexpr std::chrono::milliseconds kBluetoothSettle{300};
inline constexpr std::chrono::milliseconds kBluetoothWait{100};
inline constexpr std::chrono::milliseconds kBluetoothProgressInterval{150};

inline constexpr const char* kHourLimitText = "Download exceeded the one-hour limit; reconnect and retry";
inline constexpr const char* kBluetoothStalledText =
    "Recorder download stalled before a complete file was received; reconnect and retry";
inline constexpr const char* kTooManyBytesText = "Recorder sent more bytes than the declared file size";
inline constexpr const char* kSizeMismatchText = "Recorder download size does not match the selected recording";
inline constexpr const char* kCouldNotOpenText = "The recorder could not open this file";
inline constexpr const char* kAbortedText = "The recorder aborted the download";
inline constexpr const char* kRecordingStartedText = "The recorder started recording during the download";
inline constexpr const char* kUnexpectedText = "Unexpected recorder response during download; reconnect and retry";

// The label of a source integrity check's read: its progress goes to the live `integrity_check`.
inline constexpr const char* kIntegrityCheckScope = "integrity_check";

// What the loop publishes of the live job named by its label.
struct BluetoothReports {
  std::function<void(uint64_t total)> total;
  std::function<void(uint64_t received)> received;
  std::function<void(uint64_t received, uint64_t total)> completed;
};
BluetoothReports service_bluetooth_reports(RecorderService& service, std::string_view job_label);

// The receive loop, after the request was written (transport::request_bluetooth_file).
// `declared_size` is the size in force from the start, 0 included; none leaves it to the
// recorder's size reply.
core::Status receive_bluetooth_file(transport::RecorderLink& link, ReceiveSink& sink, std::optional<uint64_t> declared_size,
                                    const std::atomic<uint32_t>& cancel, const BluetoothReports& reports);

}  // namespace external_recorder::service
