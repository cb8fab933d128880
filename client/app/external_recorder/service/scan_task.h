#pragma once
// The Bluetooth scan as a background task: a 12 s window in which the candidate list is read
// every 300 ms and published, one last read at the end of the window, then the scan is stopped
// and its end published and journaled. The task holds the scan state's lock (the bridge gate)
// for its whole run and owns the operation it was given; every publication applies only while
// the live state's scan is this one, so a task never overwrites a later scan.
//
// Stopping a scan goes through the operation's cancel request: the task notices it before its
// next read and ends "canceled" without a further read.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::service {

inline constexpr std::chrono::seconds kScanWindow{12};
inline constexpr std::chrono::milliseconds kCandidatePoll{300};
inline constexpr std::chrono::seconds kScanStopWait{20};

inline constexpr const char* kScanNotCurrentText = "This scan is no longer current";
inline constexpr const char* kScanStillStoppingText = "Bluetooth scan is still stopping. Try again shortly";

struct ScanSlot {
  std::mutex* bridge_gate = nullptr;
  transport::ScanState* scan = nullptr;                  // guarded by bridge_gate
  std::vector<transport::ScanCandidate>* found = nullptr;  // guarded by bridge_gate
  // Makes sure the Bluetooth bridge exists; its error is the scan's. Unset: the process-wide
  // bridge, whose creation error (no capture library) stays.
  std::function<core::Status()> obtain_bridge;
};

// The process-wide bridge, created on first use; the reason its library side is missing.
core::Status obtain_shared_bluetooth_bridge();

void run_scan_task(RecorderService& service, const core::Clock& clock, ScanSlot slot, std::string scan_id,
                   ClaimedOperation operation);

// Stops the running scan (only the one named, when a name is given) and waits up to 20 s for
// its operation to end.
core::Status stop_running_scan(RecorderService& service, const core::Clock& clock,
                               std::optional<std::string_view> scan_id);

}  // namespace external_recorder::service
