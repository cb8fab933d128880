/*
 * Journals a quit-time stop that runs long, from a thread that only reads the stop's shared
 * progress. The stopping side moves the stage forward and publishes its session id once; the watch
 * loop sleeps until each threshold, reads both without a lock, and records an entry unless the
 * stop has ended by then.
 */
#include "recording/quit_stop_watch.h"

#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/journal.h"
#include "core/thread_names.h"

namespace recording {

std::string_view quit_stop_stage_name(uint8_t stage_bits) {
  static constexpr std::array<std::string_view, 8> kNames{
      "screenshot_wait",          "input_activity_wait", "queued",        "recorder_received",
      "recording_stop_requested", "capture_stopped",     "wav_finalized", "committed"};
  // The finished bit is dropped first, so 0x86 still reads as stage 6, "wav_finalized".
  const uint8_t stage = stage_bits & 0x7f;
  return kNames[stage < 7 ? stage : 7];
}

void QuitStopState::set_stopping_session(std::string id) {
  // The exchange lets a single caller through, so only one thread writes the string. The release
  // store below pairs with the acquire load in stopping_session(): a reader that sees the flag
  // also sees the whole id.
  if (stopping_claimed_.exchange(true)) return;
  stopping_session_id_ = std::move(id);
  stopping_published_.store(true, std::memory_order_release);
}

const std::string* QuitStopState::stopping_session() const {
  return stopping_published_.load(std::memory_order_acquire) ? &stopping_session_id_ : nullptr;
}

void watch_quit_stop(QuitStopWatch watch) {
  const core::Clock& clock = *watch.clock;
  for (const auto threshold : kQuitStopThresholds) {
    // Counted from the quit's start, not from the last wake: started 200 ms ago, the first wait is
    // 4800 ms.
    const auto remaining = watch.started_at + threshold - clock.mono_now();
    if (remaining > core::Clock::MonoTime::duration::zero()) {
      auto r = watch.done.wait(remaining, clock);
      if (r || r.error().reason_code != "timeout") return;  // finished, or the sender went away
    } else if (watch.done.ready()) {
      return;
    }
    const uint8_t bits = watch.state->stage_bits();
    // Catches a stop that finished just as the wait timed out.
    if (bits & kQuitStopFinishedBit) return;
    const auto waited = clock.mono_now() - watch.started_at;
    nlohmann::json fields{
        {"quit_generation", watch.state->quit_generation()},
        {"waited_ms", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())},
        {"last_stage", std::string(quit_stop_stage_name(bits))}};
    // Up to Queued only the requested id can be reported; later stages use the published one. With
    // neither, the field is left out.
    if ((bits & 0x7f) <= static_cast<uint8_t>(QuitStopStage::Queued)) {
      if (const auto& requested = watch.state->requested_session()) fields["session_id"] = *requested;
    } else if (const std::string* stopping = watch.state->stopping_session()) {
      fields["session_id"] = *stopping;
    }
    runtime_journal::record("app", "quit_stop_wait_slow", std::move(fields));
  }
}

bool start_quit_stop_watcher(QuitStopWatch watch) {
  try {
    std::thread([w = std::move(watch)]() mutable {
      core::set_current_thread_name("quit-stop-wait-diagnostics");
      watch_quit_stop(std::move(w));
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace recording
