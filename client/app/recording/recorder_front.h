#pragma once
// The recorder's command front: what every front-end command to the recorder passes on the
// caller's thread before the recorder worker sees it.
//
//   "status"  answered at once from the shared snapshot (never waits for the worker);
//   "recent"  answered at once from the workspace's latest recordings;
//   "start", "permission", "screenshot", "preferences", "retry-meeting"
//             refused with "Recorder is unavailable" while the application quits;
//   anything else (and those five otherwise) goes onto the worker's command queue, whose answer
//   comes back on the command's reply channel.
//
// Lock order: the quit coordination lock, then the queue's own lock (the quit lock is held across
// the enqueue of a guarded command, so a quit that begins in between cannot let it through). The
// snapshot lock is never held together with the quit lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accelerator.h"
#include "core/bounded_queue.h"
#include "core/error.h"
#include "core/json.h"
#include "recording/quit_stop_watch.h"
#include "core/oneshot.h"
#include "core/poison_mutex.h"
#include "recording/first_run_preferences.h"
#include "recording/recording_helpers.h"
#include "recording/state_documents.h"

namespace workspace {
class WorkspaceState;
}

namespace recording {

using core::json::Value;

inline constexpr std::string_view kRecorderUnavailable = "Recorder is unavailable";
inline constexpr std::string_view kRecorderStoppedResponding = "Recorder stopped responding";

// A command's answer: a JSON value, or an error text.
using Answer = core::Result<Value>;
// The sending end of one command's reply; capacity one.
using ReplySender = core::OneShotSender<Value>;
using ReplyReceiver = core::OneShot<Value>;

// Sends without blocking; true when the answer could not be delivered (the receiver is gone or the
// reply was sent already), in which case it is dropped.
bool send_reply(ReplySender& reply, Answer answer);

// The element of the recorder worker's command queue.
struct RecorderCommand {
  std::string name;
  Value payload;
  ReplySender reply;
  std::shared_ptr<ResultCell> result_cell;  // may be null
  // A stop caused by a quit: the stages it reaches are written here for the quit watcher.
  std::shared_ptr<QuitStopState> quit_stop;
};

// A screenshot job the worker runs; a quit waits a little for it.
struct QuitScreenshot {
  core::OneShot<bool> done;  // true when the screenshot was saved
  std::string operation_id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Set while the application quits; cleared by Recorder::clear_quit_flag.
struct QuitCoordination {
  std::mutex mu;
  bool quitting = false;                       // guarded by mu
  std::optional<QuitScreenshot> screenshot;    // guarded by mu
};

inline constexpr std::chrono::seconds kQuitScreenshotWait{5};

// What a quit-time stop needs of the program.
struct QuitStopHooks {
  const core::Clock* clock = nullptr;  // the real one when unset
  // Posts the meeting notice's hiding to the main thread; not waited for.
  std::function<void()> hide_meeting_notice;
  // Returns once no input-activity switch is running.
  std::function<void()> wait_input_activity_idle;
  // Starts the watchdog; start_quit_stop_watcher when unset.
  std::function<bool(QuitStopWatch)> start_watcher;
};

// What the front needs of the workspace; empty until a workspace is registered.
using RecentRecordings = std::function<core::Result<std::vector<Value>>()>;

// The workspace's latest recordings, each as its memo's metadata; the recorder holds the
// workspace only while it reads.
RecentRecordings recent_recordings_of(std::weak_ptr<workspace::WorkspaceState> workspace);

// Shared between the callers of Recorder::send_command and the recorder worker, which owns the
// receiving side of `commands` and keeps `snapshot` current.
struct RecorderFront {
  explicit RecorderFront(size_t queue_capacity = kQueueCapacity) : commands(queue_capacity) {}

  // Commands are clicks of one user; a queue this long means the worker is stuck, and a full
  // queue answers as a closed one.
  static constexpr size_t kQueueCapacity = 1024;

  core::PoisonableMutex snapshot_mu;
  RecordingSnapshot snapshot;  // guarded by snapshot_mu
  // A status-item update is queued; the worker sets it before posting, the update clears it
  // before it reads the snapshot, so updates coalesce and always show the newest state.
  std::atomic<bool> status_update_pending{false};
  QuitCoordination quit;
  core::BoundedQueue<RecorderCommand> commands;
  RecentRecordings recent_recordings;
  // Set while the first run's device query decides the preferences: "status" waits for it.
  std::shared_ptr<const FirstRunPreferences> first_run;
};

// An immediate answer, or nothing when the command was forwarded to the worker (its answer comes on
// the reply channel).
std::optional<Answer> dispatch_command(RecorderFront& front, std::string_view name, Value payload,
                                       ReplySender reply, std::shared_ptr<ResultCell> result_cell,
                                       std::shared_ptr<QuitStopState> quit_stop = nullptr);

// What `Recorder::try_session_snapshot` sees.
struct SessionGlance {
  bool active = false;
  std::optional<std::string> session_id;
  bool operator==(const SessionGlance&) const = default;
};

// The commands `Recorder::run_window_command` answers itself, without the worker.
bool is_window_command(std::string_view name);

inline constexpr const char* kNoWindowShell = "the window shell is not running";

// The recorder's windows on the window shell (the popover, the meeting notice, the input-activity
// watch and the "recorder" window), set up above the recorder and handed down to it.
class RecorderWindows {
 public:
  virtual ~RecorderWindows() = default;
  // A window command (is_window_command); `front` is the recorder's, for its shared state.
  virtual Answer run_window_command(const std::shared_ptr<RecorderFront>& front, std::string_view name,
                                    const Value& args) = 0;
  // Hides the "recorder" window on the main thread and waits for it; nothing is done once
  // `cancel` is set, nor when there is no such window.
  virtual core::Status hide_recorder_window(std::shared_ptr<std::atomic<bool>> cancel) = 0;
};

// The recorder as the rest of the program sees it. Cheap to share; every caller reaches the same
// worker. `windows` is needed only by the window commands and the screenshot's window hiding;
// without it they fail.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<RecorderFront> front, std::shared_ptr<RecorderWindows> windows = nullptr)
      : front_(std::move(front)), windows_(std::move(windows)) {}

  // The worker's answer; waits without a time limit for a forwarded command. "Recorder stopped
  // responding" when the worker drops the command without answering.
  Answer send_command(std::string_view name, Value payload, std::shared_ptr<ResultCell> result_cell = nullptr,
                      std::shared_ptr<QuitStopState> quit_stop = nullptr);

  // Stops and saves the recording before the application ends: guarded commands are refused from
  // now on, a running screenshot gets what is left of 5 s, the watchdog reports a slow stop, and
  // the worker writes the stop's stages into the progress record. The "stop" command's answer.
  Answer stop_for_quit(uint64_t quit_generation, const std::string& session_id, const QuitStopHooks& hooks = {});

  // The same, handing the reply channel's sending end over: an immediate answer, or nothing when
  // the answer will come on `reply`'s receiver.
  std::optional<Answer> handle_frontend_command(std::string_view name, Value payload, ReplySender reply);

  // Popover, meeting-notice and input-activity commands; nothing for any other name. Those that
  // touch windows run on the main thread while the caller waits, so never call this on the main
  // thread.
  std::optional<Answer> run_window_command(std::string_view name, const Value& args);

  // The screenshot's first step: hides the "recorder" window on the main thread and waits for it.
  // Nothing is done once `cancel` is set, nor when there is no such window.
  core::Status hide_recorder_window(std::shared_ptr<std::atomic<bool>> cancel);

  // Application exit: "shutdown" stops a recording in progress. `shutdown` waits for it (at most
  // `limit` when given), `request_shutdown` does not.
  void shutdown();
  void shutdown(std::chrono::milliseconds limit, const core::Clock& clock = core::real_clock());
  void request_shutdown();

  // Reads of the shared state; a poisoned lock reads as no recording.
  // A session is present or one is being started (blocks updates).
  bool is_busy();
  // Never waits: a held lock reads as (false, none).
  SessionGlance try_session_snapshot();
  // The running session's live transcription model; none when empty.
  std::optional<std::string> active_live_model();
  // The recorder action a pressed global shortcut stands for, in the current state.
  std::optional<std::string> shortcut_action(const core::Accelerator& pressed);

  void set_quitting(bool quitting);
  // Clears the quit flag under its lock; `on_cleared` (the quit path's notice hiding) runs after.
  void clear_quit_flag(const std::function<void()>& on_cleared = {});

  RecorderFront& front() { return *front_; }

 private:
  std::shared_ptr<RecorderFront> front_;
  std::shared_ptr<RecorderWindows> windows_;
};

// The quit flow's stop, given the session glance it took: JSON null, with nothing stopped and the
// quit flag left alone, when nothing records; otherwise the quit stop of that session. A glance of
// nothing is checked against the snapshot under its lock, since a held lock also reads as nothing
// and a running recording must not be left unsaved.
Answer request_stop_for_quit(Recorder& recorder, uint64_t quit_generation, const SessionGlance& glance,
                             const QuitStopHooks& hooks = {});

}  // namespace recording
