#pragma once
// The watcher beside a quit that has to stop and save a running recording: when the stop is still
// unfinished 5 s and again 30 s after the quit began, it journals app/quit_stop_wait_slow with the
// stage the stop waits at. It only observes; it never touches the stop. At most two entries.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/oneshot.h"

namespace recording {

// Stop stages in bits 0..6 of `QuitStopState::stage`; bit 7 marks the stop finished.
enum class QuitStopStage : uint8_t {
  ScreenshotWait = 0,
  InputActivityWait = 1,
  Queued = 2,
  RecorderReceived = 3,
  RecordingStopRequested = 4,
  CaptureStopped = 5,
  WavFinalized = 6,
  Committed = 7,
};
inline constexpr uint8_t kQuitStopFinishedBit = 0x80;

// "screenshot_wait" ... "wav_finalized"; 7 and above "committed".
std::string_view quit_stop_stage_name(uint8_t stage_bits);

// Progress of one quit-stop, written by the recording service and read by the watcher without
// locking.
class QuitStopState {
 public:
  QuitStopState(std::optional<std::string> requested_session_id, uint64_t quit_generation, bool screenshot_pending)
      : requested_session_id_(std::move(requested_session_id)),
        quit_generation_(quit_generation),
        stage_(static_cast<uint8_t>(screenshot_pending ? QuitStopStage::ScreenshotWait
                                                       : QuitStopStage::InputActivityWait)) {}

  // Stages only move forward, and a finished stop is never reopened.
  void set_stage(QuitStopStage stage) {
    const auto next = static_cast<uint8_t>(stage);
    uint8_t current = stage_.load();
    while (!(current & kQuitStopFinishedBit) && current < next && !stage_.compare_exchange_weak(current, next)) {
    }
  }
  void mark_finished() { stage_.fetch_or(kQuitStopFinishedBit); }
  uint8_t stage_bits() const { return stage_.load(); }
  // Only the first call takes effect.
  void set_stopping_session(std::string id);
  // Nothing until set_stopping_session() has published it.
  const std::string* stopping_session() const;
  const std::optional<std::string>& requested_session() const { return requested_session_id_; }
  uint64_t quit_generation() const { return quit_generation_; }

 private:
  const std::optional<std::string> requested_session_id_;
  const uint64_t quit_generation_;
  std::atomic<uint8_t> stage_;
  std::atomic<bool> stopping_claimed_{false};
  std::atomic<bool> stopping_published_{false};
  std::string stopping_session_id_;  // written once before stopping_published_
};

struct QuitStopWatch {
  core::OneShot<bool> done;  // a value, or the sender going away, means the stop has ended
  core::Clock::MonoTime started_at{};
  std::shared_ptr<const QuitStopState> state;
  const core::Clock* clock = &core::real_clock();
};

inline constexpr std::chrono::milliseconds kQuitStopThresholds[] = {std::chrono::milliseconds(5000),
                                                                    std::chrono::milliseconds(30000)};

// The thread body.
void watch_quit_stop(QuitStopWatch watch);
// Starts the body on a detached thread named "quit-stop-wait-diagnostics"; false when no thread
// could be started (the stop goes on unobserved).
bool start_quit_stop_watcher(QuitStopWatch watch);

}  // namespace recording
