/*
 * Routes recorder commands on the caller's thread and runs the quit-time stop. Window commands go
 * to the window shell, "status" and "recent" are answered on the spot, and the rest is queued for
 * the worker, which answers through a one-shot reply. The quit flag and the pending screenshot
 * share one lock, while the snapshot that "status" and the small state queries read has its own. A
 * quit raises the flag before it queues its stop, so guarded commands cannot slip in behind that
 * stop.
 */
#include "recording/recorder_front.h"

#include <chrono>

#include "core/journal.h"
#include "core/uuid.h"
#include "recording/shortcuts.h"
#include "workspace/workspace_state.h"
#include "workspace_database/recent_recordings.h"

namespace recording {

namespace {

// "stop" and "shutdown" are not in this list, so a quit can still queue them after it has raised
// the flag.
bool is_quit_guarded(std::string_view name) {
  for (std::string_view n : {"start", "permission", "screenshot", "preferences", "retry-meeting"})
    if (name == n) return true;
  return false;
}

Answer status_answer(RecorderFront& front) {
  // The snapshot's preferences are the first run's once its query answered (or gave up).
  if (front.first_run) (void)front.first_run->wait();
  // Taken only after the first-run wait, so a slow device query never blocks other users of the
  // snapshot.
  auto guard = front.snapshot_mu.lock();
  if (!guard) return std::unexpected(guard.error());
  // A failed conversion becomes an error answer instead of an exception in the caller's thread.
  try {
    return front.snapshot.to_value();
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

Answer recent_answer(RecorderFront& front) {
  // A steady clock keeps the journaled duration right when the wall clock is changed.
  const auto started = std::chrono::steady_clock::now();
  const std::string operation_id = core::new_uuid_v4();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  core::Result<std::vector<Value>> memos =
      front.recent_recordings ? front.recent_recordings()
                              : core::Result<std::vector<Value>>(core::fail("Recent recordings are unavailable: no workspace is connected"));
  if (!memos) {
    // The journal's reason is picked by the exact error text, so rewording that message where it
    // is produced would turn "reentrant_guard" into "query_failed".
    const std::string& text = memos.error().message;
    runtime_journal::record("recording", "recent",
                            {{"operation_id", operation_id},
                             {"duration_ms", elapsed_ms()},
                             {"count", 0},
                             {"outcome", "failed"},
                             {"reason_code", text == "read_pool_reentrant_guard" ? "reentrant_guard" : "query_failed"}});
    return std::unexpected(memos.error());
  }
  runtime_journal::record("recording", "recent",
                          {{"operation_id", operation_id},
                           {"duration_ms", elapsed_ms()},
                           {"count", memos->size()},
                           {"outcome", "success"}});
  Value list = Value::array();
  for (Value& m : *memos) list.push_back(std::move(m));
  return list;
}

// False when the worker's queue refuses the command (closed, or full of commands it never takes).
bool enqueue(RecorderFront& front, std::string_view name, Value payload, ReplySender reply,
             std::shared_ptr<ResultCell> cell, std::shared_ptr<QuitStopState> quit_stop) {
  // Payload and reply are moved into the command before the push. After a refusal the caller has
  // no sender left and must report the error through its return value.
  return front.commands.try_push(
      RecorderCommand{std::string(name), std::move(payload), std::move(reply), std::move(cell), std::move(quit_stop)});
}

}  // namespace

RecentRecordings recent_recordings_of(std::weak_ptr<workspace::WorkspaceState> workspace) {
  // Holds only a weak reference between calls, so this function may outlive the workspace and then
  // answers with an error.
  return [workspace = std::move(workspace)]() -> core::Result<std::vector<Value>> {
    auto held = workspace.lock();
    if (!held) return core::fail("Workspace is unavailable");
    return workspace_database::read_recent_recordings(held->snapshots());
  };
}

bool send_reply(ReplySender& reply, Answer answer) {
  // The receiver can still go away after this check, so the result of send() counts too.
  if (!reply.can_send() || reply.receiver_gone()) return true;
  return !reply.send(std::move(answer));
}

std::optional<Answer> dispatch_command(RecorderFront& front, std::string_view name, Value payload, ReplySender reply,
                                       std::shared_ptr<ResultCell> result_cell, std::shared_ptr<QuitStopState> quit_stop) {
  // These two come before the quit check and the queue, so they keep working during a quit and
  // when the queue is full.
  if (name == "status") return status_answer(front);
  if (name == "recent") return recent_answer(front);
  if (is_quit_guarded(name)) {
    // stop_for_quit() raises the flag under this same lock, so a guarded command is either queued
    // before the quit's stop or refused.
    std::lock_guard lock(front.quit.mu);
    if (front.quit.quitting) return core::fail(std::string(kRecorderUnavailable));
    if (!enqueue(front, name, std::move(payload), std::move(reply), std::move(result_cell), std::move(quit_stop)))
      return core::fail(std::string(kRecorderUnavailable));
    return std::nullopt;
  }
  if (!enqueue(front, name, std::move(payload), std::move(reply), std::move(result_cell), std::move(quit_stop)))
    return core::fail(std::string(kRecorderUnavailable));
  return std::nullopt;
}

bool is_window_command(std::string_view name) {
  for (std::string_view n : {"meeting-notice-ready", "meeting-notice-state", "meeting-notice-action",
                             "meeting-notice-handoff-result", "meeting-notice-size", "meeting-notice-hide",
                             "popover-size", "popover-hide", "meeting-diagnostics", "diagnostics", "input-activity"})
    if (name == n) return true;
  return false;
}

std::optional<Answer> Recorder::run_window_command(std::string_view name, const Value& args) {
  // Nothing means "not a window command" and lets the callers go on to dispatch_command(); a
  // window command without a shell is an error instead, and never reaches the worker.
  if (!is_window_command(name)) return std::nullopt;
  if (!windows_) return Answer(core::fail(kNoWindowShell));
  return windows_->run_window_command(front_, name, args);
}

core::Status Recorder::hide_recorder_window(std::shared_ptr<std::atomic<bool>> cancel) {
  if (!windows_) return core::fail(kNoWindowShell);
  // The window shell always gets a flag it can read, even when the caller has no use for
  // cancelling.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  return windows_->hide_recorder_window(std::move(cancel));
}

std::optional<Answer> Recorder::handle_frontend_command(std::string_view name, Value payload, ReplySender reply) {
  // The payload is only lent here, so it is still whole for the move below when the name is not a
  // window command.
  if (auto answer = run_window_command(name, payload)) return answer;
  return dispatch_command(*front_, name, std::move(payload), std::move(reply), nullptr);
}

Answer Recorder::send_command(std::string_view name, Value payload, std::shared_ptr<ResultCell> result_cell,
                              std::shared_ptr<QuitStopState> quit_stop) {
  if (auto answer = run_window_command(name, payload)) return std::move(*answer);
  auto [sender, receiver] = core::make_oneshot<Value>();
  // An immediate answer means nothing was queued, so the receiver is waited on only after a
  // successful enqueue.
  if (auto now = dispatch_command(*front_, name, std::move(payload), std::move(sender), std::move(result_cell),
                                  std::move(quit_stop)))
    return std::move(*now);
  auto answer = receiver.wait();
  // Only the closed channel is translated; an error the worker sent itself passes through
  // unchanged.
  if (!answer && answer.error().reason_code == "reply_channel_closed")
    return core::fail(std::string(kRecorderStoppedResponding));
  return answer;
}

// The order matters: raise the quit flag, start the watcher, let a running screenshot end, wait
// for input activity to settle, then queue "stop". The watcher starts before the first wait so
// that a delay in any later step is reported with its stage.
Answer Recorder::stop_for_quit(uint64_t quit_generation, const std::string& session_id, const QuitStopHooks& hooks) {
  const core::Clock& clock = hooks.clock ? *hooks.clock : core::real_clock();
  const auto started = clock.mono_now();
  std::optional<QuitScreenshot> screenshot;
  {
    std::lock_guard lock(front_->quit.mu);
    front_->quit.quitting = true;
    // Moving out of an optional leaves it engaged, so the reset is needed to keep a later quit
    // from waiting on a spent screenshot.
    screenshot = std::move(front_->quit.screenshot);
    front_->quit.screenshot.reset();
  }
  if (hooks.hide_meeting_notice) hooks.hide_meeting_notice();
  // An empty id becomes no id, which keeps a blank session_id out of the journal.
  auto progress = std::make_shared<QuitStopState>(session_id.empty() ? std::nullopt : std::optional(session_id),
                                                  quit_generation, screenshot.has_value());
  auto [finished, finished_rx] = core::make_oneshot<bool>();
  QuitStopWatch watch{std::move(finished_rx), started, progress, &clock};
  // Without a watchdog the stop goes on unobserved.
  (void)(hooks.start_watcher ? hooks.start_watcher(std::move(watch)) : start_quit_stop_watcher(std::move(watch)));

  if (screenshot) {
    // The limit runs from the start of the quit: if 1.2 s have passed, 3.8 s remain. A deadline
    // already passed gives a zero wait, not a negative one.
    const auto budget = started + kQuitScreenshotWait - clock.mono_now();
    auto saved = screenshot->done.wait(std::max(budget, core::Clock::MonoTime::duration::zero()), clock);
    if (!saved || !*saved) {
      const bool timeout = !saved && saved.error().reason_code == "timeout";
      // Only a job that is still running needs cancelling; one that reported false or dropped its
      // sender is journaled as "failed".
      if (timeout && screenshot->cancel) screenshot->cancel->store(true, std::memory_order_release);
      const auto waited = clock.mono_now() - started;
      runtime_journal::record(
          "recording.capture", "screenshot_dropped_on_quit",
          {{"operation_id", screenshot->operation_id},
           {"reason_code", timeout ? "timeout" : "failed"},
           {"elapsed_ms", uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()))}});
    }
  }
  // Changes nothing when no screenshot was pending, since the progress record then began at this
  // stage.
  progress->set_stage(QuitStopStage::InputActivityWait);
  if (hooks.wait_input_activity_idle) hooks.wait_input_activity_idle();
  progress->set_stage(QuitStopStage::Queued);
  Answer answer = send_command("stop", Value(nullptr), nullptr, progress);
  // Set before the one-shot is sent, so a watcher whose wait times out in between sees the bit and
  // stays quiet. An error answer also counts as finished.
  progress->mark_finished();
  finished.send(true);
  return answer;
}

void Recorder::shutdown() { (void)send_command("shutdown", Value(nullptr)); }

void Recorder::shutdown(std::chrono::milliseconds limit, const core::Clock& clock) {
  auto [sender, receiver] = core::make_oneshot<Value>();
  // An answer here means the queue refused the command; no reply will come, so waiting out the
  // limit would be pointless.
  if (dispatch_command(*front_, "shutdown", Value(nullptr), std::move(sender), nullptr)) return;
  (void)receiver.wait(limit, clock);
}

void Recorder::request_shutdown() {
  // The command is already queued when the receiver is dropped, so the shutdown still reaches the
  // worker's queue.
  auto [sender, receiver] = core::make_oneshot<Value>();
  (void)dispatch_command(*front_, "shutdown", Value(nullptr), std::move(sender), nullptr);
  // `receiver` goes here: nobody waits for the answer.
}

bool Recorder::is_busy() {
  auto guard = front_->snapshot_mu.lock();
  if (!guard) return false;
  // While a recording is starting there may be no session yet, so the phase is checked as well.
  return front_->snapshot.session.has_value() || front_->snapshot.phase == "starting";
}

SessionGlance Recorder::try_session_snapshot() {
  auto guard = front_->snapshot_mu.try_lock();
  // Two failures are told apart by the lock, held elsewhere or poisoned, and both give the empty
  // glance.
  if (!guard || !*guard) return {};
  // A recording that is starting is active but has no id to report.
  if (!front_->snapshot.session) return {front_->snapshot.phase == "starting", std::nullopt};
  return {true, front_->snapshot.session->id};
}

std::optional<std::string> Recorder::active_live_model() {
  auto guard = front_->snapshot_mu.lock();
  if (!guard || !front_->snapshot.session || front_->snapshot.session->live_model.empty()) return std::nullopt;
  return front_->snapshot.session->live_model;
}

std::optional<std::string> Recorder::shortcut_action(const core::Accelerator& pressed) {
  auto guard = front_->snapshot_mu.lock();
  if (!guard) return std::nullopt;
  // Qualified because the member of the same name would hide the free function.
  return recording::shortcut_action(front_->snapshot, pressed);
}

void Recorder::set_quitting(bool quitting) {
  std::lock_guard lock(front_->quit.mu);
  front_->quit.quitting = quitting;
}

void Recorder::clear_quit_flag(const std::function<void()>& on_cleared) {
  {
    std::lock_guard lock(front_->quit.mu);
    front_->quit.quitting = false;
  }
  // Runs after the lock is released, because the mutex is not recursive and the callback may need
  // the quit state.
  if (on_cleared) on_cleared();
}

Answer request_stop_for_quit(Recorder& recorder, uint64_t quit_generation, const SessionGlance& glance,
                             const QuitStopHooks& hooks) {
  // An inactive glance may only mean the lock was held, so is_busy() then waits for it. If that
  // finds a session, the stop goes ahead with an empty id.
  if (!glance.active && !recorder.is_busy()) return Value(nullptr);
  return recorder.stop_for_quit(quit_generation, glance.session_id.value_or(""), hooks);
}

}  // namespace recording
