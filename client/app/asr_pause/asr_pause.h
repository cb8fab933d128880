#pragma once
// Pause and resume of one local batch transcription, shared by the processing job, its worker and
// the request handlers.
//
// States and who moves them:
//   idle --begin_running--> running --request_change(pause)--> pausing
//   pausing --pause_point--> paused --request_change(resume)--> resuming --pause_point--> running
//   any --pause_point with a non-zero stop value--> idle ("Processing cancelled")
//   any --finish_running--> idle
// A pause request does not wake the worker; it sees "pausing" at its next safe point. Whoever sets
// the stop value while a worker may be paused calls notify_state_changed() afterwards.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace asr_pause {

inline constexpr std::string_view kCancelled = "Processing cancelled";
inline constexpr std::string_view kNotRunning = "Transcription is no longer running";

enum class PauseState : uint8_t { Idle = 0, Running = 1, Pausing = 2, Paused = 3, Resuming = 4 };

class AsrPauseControl {
 public:
  // `context` is an object of identifying fields (among them "task_id"), copied into every journal
  // event.
  static std::shared_ptr<AsrPauseControl> create(nlohmann::json context, const core::Clock& clock = core::real_clock());

  void begin_running();
  core::Status pause_point(const std::atomic<uint32_t>& stop);
  // A processing job's run state as the stop value: any value but 0 stops the wait.
  core::Status pause_point(const std::atomic<int32_t>& stop);
  core::Status finish_running(const std::atomic<uint32_t>& stop, bool honour_pending_pause);
  core::Status finish_running(const std::atomic<int32_t>& stop, bool honour_pending_pause);
  core::Status request_change(bool pause);
  std::optional<std::string_view> current_state_name() const;
  std::string context_task_id() const;
  void notify_state_changed();
  uint64_t paused_total_ms() const { return paused_total_ms_.load(); }

 private:
  AsrPauseControl(nlohmann::json context, const core::Clock& clock) : context_(std::move(context)), clock_(clock) {}
  template <typename Stop>
  core::Status wait_at_safe_point(const Stop& stop);
  template <typename Stop>
  core::Status finish(const Stop& stop, bool honour_pending_pause);
  uint64_t elapsed_ms_locked() const;
  void record_event(std::string_view event, uint64_t elapsed_ms) const;

  const nlohmann::json context_;
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  PauseState state_ = PauseState::Idle;  // guarded by mu_
  core::Clock::MonoTime since_{};        // guarded by mu_; when the current pause began
  std::atomic<uint64_t> paused_total_ms_{0};
};

}  // namespace asr_pause
