/*
 * A state machine under one mutex lets request handlers pause a transcription worker, which stops
 * only where it calls pause_point itself. request_change records the wish, the worker acts on it
 * at its next safe point and sleeps on the condition variable, and a resume or a stop value wakes
 * it. Journal events mark the steps of a pause, and finished pauses add to a running total.
 */
#include "asr_pause/asr_pause.h"

#include "core/journal.h"

namespace asr_pause {

// A context that is not an object is replaced, because record_event adds a key to a copy of it.
// The constructor is private, so std::make_shared could not call it. The clock is kept by
// reference and must outlive the control.
std::shared_ptr<AsrPauseControl> AsrPauseControl::create(nlohmann::json context, const core::Clock& clock) {
  if (!context.is_object()) context = nlohmann::json::object();
  return std::shared_ptr<AsrPauseControl>(new AsrPauseControl(std::move(context), clock));
}

// The paused total is not reset here, so it adds up over several runs of the same control.
void AsrPauseControl::begin_running() {
  std::lock_guard lock(mu_);
  state_ = PauseState::Running;
}

// The caller holds mu_, which guards since_. A negative difference would become a huge unsigned
// number, hence the early 0; fractions are cut off, so 1500.7 ms gives 1500.
uint64_t AsrPauseControl::elapsed_ms_locked() const {
  const auto d = clock_.mono_now() - since_;
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Journal writes go out while the mutex is held, as the state they describe is current only then.
void AsrPauseControl::record_event(std::string_view event, uint64_t elapsed_ms) const {
  nlohmann::json fields = context_;
  fields["elapsed_ms"] = elapsed_ms;
  runtime_journal::record("pipeline", event, std::move(fields));
}

core::Status AsrPauseControl::pause_point(const std::atomic<uint32_t>& stop) { return wait_at_safe_point(stop); }
core::Status AsrPauseControl::pause_point(const std::atomic<int32_t>& stop) { return wait_at_safe_point(stop); }

template <typename Stop>
core::Status AsrPauseControl::wait_at_safe_point(const Stop& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The stop value is tested first on every pass, so a cancel wins over a resume that arrived
    // before the worker woke.
    if (stop.load() != 0) {
      // No pause has begun in Running or Pausing, so there is no elapsed time to report from those
      // states.
      if (state_ == PauseState::Paused || state_ == PauseState::Resuming)
        record_event("pause_interrupted", elapsed_ms_locked());
      state_ = PauseState::Idle;
      return core::fail(std::string(kCancelled));
    }
    switch (state_) {
      case PauseState::Pausing:
        state_ = PauseState::Paused;
        // Set together with Paused under the lock, so whoever sees that state can rely on the
        // start time.
        since_ = clock_.mono_now();
        record_event("paused", 0);
        continue;
      case PauseState::Paused:
        // Waiting releases mu_, which lets request_change in. A spurious wake-up finds the state
        // still Paused and waits again.
        changed_.wait(lock);
        continue;
      case PauseState::Resuming: {
        // The time runs until the worker wakes, not just until the resume was requested.
        const uint64_t ms = elapsed_ms_locked();
        paused_total_ms_.fetch_add(ms);
        record_event("resumed", ms);
        state_ = PauseState::Running;
        return {};
      }
      case PauseState::Idle:
      case PauseState::Running:
        return {};
    }
  }
}

core::Status AsrPauseControl::finish_running(const std::atomic<uint32_t>& stop, bool honour_pending_pause) {
  return finish(stop, honour_pending_pause);
}
core::Status AsrPauseControl::finish_running(const std::atomic<int32_t>& stop, bool honour_pending_pause) {
  return finish(stop, honour_pending_pause);
}

template <typename Stop>
core::Status AsrPauseControl::finish(const Stop& stop, bool honour_pending_pause) {
  core::Status result;
  // Called before taking the lock: pause_point locks the same non-recursive mutex and may block
  // until a resume or a stop.
  if (honour_pending_pause) result = pause_point(stop);
  std::lock_guard lock(mu_);
  state_ = PauseState::Idle;
  return result;
}

// Repeating a request already in effect succeeds without a second journal event. The opposite
// request during Pausing or Resuming is refused, as the worker has yet to act on the first one.
core::Status AsrPauseControl::request_change(bool pause) {
  std::lock_guard lock(mu_);
  switch (state_) {
    case PauseState::Running:
      if (pause) {
        state_ = PauseState::Pausing;
        record_event("pause_requested", 0);
      }
      return {};
    case PauseState::Paused:
      if (!pause) {
        state_ = PauseState::Resuming;
        record_event("resume_requested", elapsed_ms_locked());
        changed_.notify_all();
      }
      return {};
    case PauseState::Pausing:
      if (pause) return {};
      return core::fail(std::string(kNotRunning));
    case PauseState::Resuming:
      if (!pause) return {};
      return core::fail(std::string(kNotRunning));
    case PauseState::Idle:
      break;
  }
  return core::fail(std::string(kNotRunning));
}

std::optional<std::string_view> AsrPauseControl::current_state_name() const {
  std::lock_guard lock(mu_);
  switch (state_) {
    case PauseState::Idle: return std::nullopt;
    case PauseState::Running: return "running";
    case PauseState::Pausing: return "pausing";
    case PauseState::Paused: return "paused";
    case PauseState::Resuming: return "resuming";
  }
  return std::nullopt;
}

// No lock is needed, since context_ is const.
std::string AsrPauseControl::context_task_id() const {
  auto it = context_.find("task_id");
  if (it == context_.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void AsrPauseControl::notify_state_changed() {
  // The worker holds mu_ from its stop check until it waits, so taking the lock here keeps the
  // wake-up from falling between the two and being lost.
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

}  // namespace asr_pause
