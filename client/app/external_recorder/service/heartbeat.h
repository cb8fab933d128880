#pragma once
// The connection heartbeat: one tick every 2 s for the life of the service. A tick drives the
// periodic background work (journal heartbeat and automatic sync poll every 15th tick, import
// maintenance every 5th, cache clearing every 150th), then, when no other operation holds the
// slot, checks the link: one status query under 2 s, a drain of at most 32 notifications the
// recorder sent while nobody listened (10 ms each), the pending live capture. A dead link is
// taken out of the slot, disconnected and published with the tick's message; a tick canceled by
// a manual operation keeps a link that still answers.
//
// A tick that finds no session touches neither the slot nor the recorder: it tries the link gate
// without waiting and counts the tick as skipped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"

namespace external_recorder {
class RecorderService;
namespace transport {
struct RecorderLink;
}
}  // namespace external_recorder

namespace external_recorder::service {

inline constexpr std::chrono::seconds kHeartbeatTick{2};
inline constexpr std::chrono::seconds kHeartbeatCheckLimit{2};
inline constexpr size_t kHeartbeatDrainItems = 32;
inline constexpr std::chrono::milliseconds kHeartbeatDrainWait{10};
inline constexpr uint64_t kMaintenanceEveryTicks = 5;
inline constexpr uint64_t kPollEveryTicks = 15;
inline constexpr uint64_t kCacheClearEveryTicks = 150;

inline constexpr const char* kHeartbeatDisconnectedText = "The recorder disconnected. Reconnect to continue";
inline constexpr const char* kHeartbeatTimedOutText = "Recorder connection check timed out. Reconnect to continue";
inline constexpr const char* kIdleDataText =
    "Unexpected recorder data arrived while idle. Reconnect before downloading";

struct HeartbeatPorts {
  // The link gate and the link slot it guards.
  std::mutex* link_gate = nullptr;
  std::unique_ptr<transport::RecorderLink>* link_slot = nullptr;
  // The automatic sync poll; it claims the slot itself and yields to manual work.
  std::function<void()> poll_automatic_sync;
  // Import maintenance, started off this thread; it calls the done callback when it ends.
  std::function<void(std::function<void()> done)> start_import_maintenance;
  // Clears the per-connection lookup tables.
  std::function<void()> clear_session_caches;
};

class Heartbeat {
 public:
  Heartbeat(std::shared_ptr<RecorderService> service, const core::Clock& clock, HeartbeatPorts ports);
  // The start-up recovery of interrupted copies and receive jobs, before the first tick: claims
  // the slot (every 2 s until it is free), runs `recovery` holding it, shows its problems as the
  // live state's error and releases the slot. False when a quit or `stop` came first.
  bool recover_at_start(const core::CancelFlag& stop, const std::function<std::vector<std::string>()>& recovery);
  // One tick as after the 2 s sleep.
  void tick();
  // Ticks until `stop` is set, sleeping 2 s on the clock before each.
  void run(const core::CancelFlag& stop);
  uint64_t ticks() const { return tick_.load(std::memory_order_acquire); }
  bool maintenance_running() const { return maintenance_->load(std::memory_order_acquire); }

 private:
  void check_link();

  std::shared_ptr<RecorderService> service_;
  const core::Clock& clock_;
  HeartbeatPorts ports_;
  std::atomic<uint64_t> tick_{0};
  std::shared_ptr<std::atomic<bool>> maintenance_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace external_recorder::service
