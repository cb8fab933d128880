#pragma once
// One firmware image into the connected recorder over Bluetooth, after checking that it is still
// the recorder and session the image was prepared for, idle and fit for an upgrade: either by the
// standard frame protocol (the recorder asks for ranges) or by the command transfer (announce the
// size, write raw pieces of 244 bytes 20 ms apart, then ask the recorder to finish). Nothing is
// retried; the firmware upgrade decides what a failure means.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "external_recorder/transport/standard_ota/ota_session.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::transport::standard_ota {

inline constexpr size_t kCommandPiece = 244;
inline constexpr std::chrono::milliseconds kPiecePause{20};
inline constexpr std::chrono::seconds kReadyLimit{12};
inline constexpr std::chrono::seconds kCompleteLimit{20};
inline constexpr uint64_t kLowestBattery = 30;

struct StandardOtaRequest {
  std::string expected_device;
  std::string expected_session;
  std::vector<uint8_t> image;
  bool standard_protocol = false;
  bool wifi_target = false;
  bool await_completion = true;
  std::shared_ptr<std::atomic<uint32_t>> cancel = std::make_shared<std::atomic<uint32_t>>(0);
  // Called once all checks passed, before the first write that changes the recorder.
  std::function<core::Status(const std::string& firmware, const std::string& session, uint64_t battery)> preflight;
  std::function<void(uint64_t bytes, bool done)> progress;
  // Outputs.
  bool mutation_started = false;
  uint64_t bytes_sent = 0;
  bool recorder_disconnected = false;
};

// The connection as its holder gives it, under the service's connection lock.
struct OtaConnection {
  RecorderLink* link = nullptr;
  std::string session_id;
};

core::Result<uint64_t> run_standard_ota(RecorderService& service, const OtaConnection& connection,
                                        StandardOtaRequest& request);

}  // namespace external_recorder::transport::standard_ota
