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

#include "core/bounded_queue.h"
#include "core/error.h"
#include "core/json.h"
#include "recording/quit_stop_watch.h"
#include "core/oneshot.h"
#include "core/poison_mutex.h"
#include "recording/recording_helpers.h"
#include "recording/state_documents.h"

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
};

// An immediate answer, or nothing when the command was forwarded to the worker (its answer comes on
// the reply channel).
std::optional<Answer> dispatch_command(RecorderFront& front, std::string_view name, Value payload,
                                       ReplySender reply, std::shared_ptr<ResultCell> result_cell,
                                       std::shared_ptr<QuitStopState> quit_stop = nullptr);

// Meeting-notice and popover requests, answered at once on the main thread; the front-end
// observation requests the same way.
bool is_notice_request(std::string_view name);

// The recorder as the rest of the program sees it.
class Recorder {
 public:
  // Window and observation requests (`is_notice_request`), answered without the worker.
  using NoticeHandler = std::function<Answer(std::string_view name, const Value& payload)>;

  explicit Recorder(std::shared_ptr<RecorderFront> front, NoticeHandler notices = {})
      : front_(std::move(front)), notices_(std::move(notices)) {}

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

  void set_quitting(bool quitting);
  // Clears the quit flag under its lock; `on_cleared` (the quit path's notice hiding) runs after.
  void clear_quit_flag(const std::function<void()>& on_cleared = {});

  RecorderFront& front() { return *front_; }

 private:
  std::shared_ptr<RecorderFront> front_;
  NoticeHandler notices_;
};

}  // namespace recording
