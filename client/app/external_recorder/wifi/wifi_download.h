#pragma once
// One recorder file over the recorder's Wi-Fi hotspot: a TCP stream from the recorder carrying
// the file's bytes and a five-byte completion trailer, while the Bluetooth link stays the control
// channel (the recorder confirms the size there and signals the end there). The file counts as
// received only when every declared byte came, the trailer matched, the size was confirmed, the
// end was signalled, 300 ms passed, no notification is left unread and nothing follows the
// trailer. Nothing here falls back to Bluetooth: every failure ends the file with its text, and
// bytes beyond the declared size never reach the receiver.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder {
class RecorderService;
namespace transport {
struct RecorderLink;
}
}  // namespace external_recorder

namespace external_recorder::wifi {

inline constexpr std::array<uint8_t, 5> kCompletionTrailer = {0xBA, 0x5A, 0x02, 0x8F, 0x04};
inline constexpr size_t kReadBufferBytes = 262'144;
inline constexpr std::chrono::seconds kConnectLimit{5};
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::chrono::seconds kFileLimit{3600};
inline constexpr std::chrono::milliseconds kSettle{300};
inline constexpr std::chrono::milliseconds kFinalReadLimit{300};
inline constexpr std::chrono::milliseconds kProgressInterval{150};

inline constexpr const char* kNoSizeText = "Wi-Fi requires a declared recording size";
inline constexpr const char* kConnectTimedOutText = "Recorder Wi-Fi connection timed out";
inline constexpr const char* kStalledText = "Wi-Fi transfer stalled. Choose Continue transfer to restart this file from zero.";
inline constexpr const char* kClosedEarlyText = "Wi-Fi connection ended before verified completion";
inline constexpr const char* kTrailingDataText = "Unexpected trailing Wi-Fi data; recording was not published";
inline constexpr const char* kSizeMismatchText = "Wi-Fi size does not match the selected recorder source";
inline constexpr const char* kCannotOpenText = "Recorder could not open this recording";
inline constexpr const char* kCaptureBeganText =
    "Recorder began capture. Wi-Fi transfer stopped; concurrent capture is unverified.";
inline constexpr const char* kUnexpectedResponseText = "Unexpected recorder response during Wi-Fi transfer";
inline constexpr const char* kExtraDataText = "Extra Wi-Fi data after the completion trailer";
inline constexpr const char* kCanceledText = "canceled";

// Where the recorder's hotspot serves files. The program always uses the recorder's own address;
// only loopback is accepted besides it, for the tests' stand-in of the hotspot.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
};
Endpoint recorder_endpoint();  // 192.168.200.1:8475

inline constexpr const char* kConnectionTimedOutText = "connection timed out";
// A TCP connection to the endpoint within `limit`: the platform's text of the error, or
// kConnectionTimedOutText (reason "timeout"). Any address but the two above is refused.
core::Result<core::fs::UniqueFd> connect_endpoint(const Endpoint& endpoint, std::chrono::milliseconds limit);

// The receive job the bytes go into: its own byte count, checks and digest.
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  virtual core::Status write_chunk(std::span<const uint8_t> bytes) = 0;
  virtual uint64_t received_bytes() const = 0;
  // A sink whose digest may run beside its writes answers true; store_chunk and digest_chunk then
  // do together what write_chunk does, and a download may call them at once on two threads (each
  // of them over the chunks in order). received_bytes() counts what store_chunk stored.
  virtual bool digests_apart() const { return false; }
  virtual core::Status store_chunk(std::span<const uint8_t> bytes) { return write_chunk(bytes); }
  virtual void digest_chunk(std::span<const uint8_t> /*bytes*/) {}
};

// What the download publishes to the live state (the service's named updates, service_reports);
// it journals through the link's recorder journal.
struct DownloadReports {
  std::function<std::string()> job_id;
  std::function<void(uint64_t received, uint64_t total)> progress;
  std::function<void(uint64_t received)> transferred;
  std::function<void()> file_failed;
};
DownloadReports service_reports(RecorderService& service);

// The caller holds the service's connection lock for the whole download.
core::Status download_file(transport::RecorderLink& link, ReceiveSink& sink, const transport::DeviceFile& file,
                           const std::atomic<uint32_t>& cancel, const DownloadReports& reports,
                           const Endpoint& endpoint = recorder_endpoint());

}  // namespace external_recorder::wifi
