#pragma once
// The sending side of the standard over-the-air transfer. After the handshake (commands 1, 2 and
// 9) the recorder drives it: it asks for ranges of the image, each answered with numbered,
// checksummed data frames, and finally reports whether it took the image. We never decide on our
// own what to send next.
//
// States: opened -> settling (2 s) -> handshake -> recorder-driven transfer (until the result or
// 600 s) -> waiting for the recorder to leave (up to 90 s after an accepted result) -> done. Every
// failure ends the session at once with its reason code.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "external_recorder/transport/bridge_channel.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"

namespace external_recorder::transport {
struct RecorderLink;
}

namespace external_recorder::transport::standard_ota {

inline constexpr const char* kCapacityUnavailableText = "firmware_ble_capacity_unavailable";
inline constexpr const char* kCapacityInsufficientText = "firmware_ble_capacity_insufficient";
inline constexpr const char* kTimeoutText = "firmware_ota_timeout";
inline constexpr const char* kCanceledText = "firmware_canceled";
inline constexpr const char* kDisconnectedText = "recorder_disconnected";
inline constexpr const char* kRecordingText = "recorder_recording";
inline constexpr const char* kRejectedText = "firmware_standard_image_rejected";
inline constexpr const char* kUnsupportedText = "firmware_standard_unsupported";

inline constexpr uint64_t kMinWriteCapacity = 20;
inline constexpr uint64_t kMaxRequestLength = 65'536;
inline constexpr uint32_t kMaxRangeRepeats = 3;
inline constexpr uint64_t kRequestBudgetFactor = 4;
inline constexpr std::chrono::seconds kOpenLimit{15};
inline constexpr std::chrono::seconds kSettle{2};
inline constexpr std::chrono::seconds kFrameLimit{15};
inline constexpr std::chrono::seconds kTransferLimit{600};
inline constexpr std::chrono::seconds kLeaveLimit{90};
inline constexpr std::chrono::milliseconds kSlice{250};

// What the session needs of the link. The recorder link's own port is link_ota_port below.
class OtaPort {
 public:
  virtual ~OtaPort() = default;
  // Opens the service; the largest write the link accepts.
  virtual core::Result<uint64_t> open(std::chrono::nanoseconds limit) = 0;
  virtual core::Status write_frame(std::span<const uint8_t> frame) = 0;
  // Moves every queued notification into the reassembly (fails on stray replies, audio, or a
  // channel that has closed).
  virtual core::Status pump(Reassembly& into) = 0;
  // Link health during the transfer; a disconnect the recorder announced is no failure.
  virtual core::Status link_check() = 0;
  virtual core::Status link_failure() = 0;
  virtual bool recorder_left() = 0;
  // Waits up to `limit` for the next notification without taking it.
  virtual void wait_for_notification(std::chrono::nanoseconds limit) = 0;
};

// The transfer state while the recorder drives it.
struct FrameSessionState {
  explicit FrameSessionState(uint64_t image_size) : covered(image_size) {}
  uint16_t packet_size = 0;
  core::Clock::MonoTime deadline{};
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> request_counts;
  uint64_t requested_total = 0;
  Coverage covered;
  uint8_t sequence = 0;
};

using OtaProgress = std::function<void(uint64_t covered, bool done)>;

// The whole session; the number of image bytes covered when the recorder took the image.
core::Result<uint64_t> run_frame_session(OtaPort& port, std::span<const uint8_t> image,
                                         const std::atomic<uint32_t>& cancel, const core::Clock& clock,
                                         const OtaProgress& progress);

// The port of a connected recorder link (its over-the-air notifications and bridge requests).
std::unique_ptr<OtaPort> link_ota_port(RecorderLink& link);

}  // namespace external_recorder::transport::standard_ota
