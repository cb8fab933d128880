#pragma once
// The parent's watch over one worker run: its three deadlines, the stdout reader that enforces
// the stream's limits and grammar, and the driver loop that polls every 25 ms for a stop, a
// passed deadline or the next event.
//
// Threads: the driver runs on the caller's thread; the request writer and the stdout reader run
// on threads of their own and end by themselves once their pipes close. The driver and the
// reader share one SupervisionState under its mutex (never held across a read) and an event
// queue of capacity 8 batches (a batch holds the events of one or more blocks of the pipe).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "speaker_process/event_channel.h"
#include "speaker_process/events.h"
#include "speaker_process/request_record.h"

namespace speaker_process {

class WorkerChild;

inline constexpr std::chrono::milliseconds kDriverPoll{25};
// Batches of events: the reader hands over what one block of the pipe gave in one push.
inline constexpr size_t kEventQueueCapacity = 8;

struct Deadlines {
  core::Clock::MonoTime overall;
  core::Clock::MonoTime pre_count;
  std::optional<core::Clock::MonoTime> startup;  // helper backend only
};

// From the spawn instant and the audio's duration in seconds: overall min(2D + 300, 21600) s;
// Sherpa pre-count min(max(D/4, 300), 2700) s; helper: pre-count = overall, start-up 60 s.
Deadlines compute_deadlines(core::Clock::MonoTime spawn, double duration_seconds, bool helper);

class SupervisionState {
 public:
  explicit SupervisionState(Deadlines deadlines) : deadlines_(deadlines) {}
  // The first deadline passed at `now`: start-up, then the stall deadline (when earlier than the
  // overall one), then the overall one.
  std::optional<FailureKind> passed(core::Clock::MonoTime now) const;
  // A passed deadline, or the accepted counter stored as pending.
  std::optional<FailureKind> accept_progress(core::Clock::MonoTime now, int32_t count, int32_t total);
  // A passed deadline; InvalidOutput when there is no start-up deadline to clear.
  std::optional<FailureKind> accept_helper_ready(core::Clock::MonoTime now);
  // The pending counter, taken.
  std::optional<std::pair<int32_t, int32_t>> take_pending();

 private:
  std::optional<FailureKind> passed_locked(core::Clock::MonoTime now) const;

  mutable std::mutex mu_;
  Deadlines deadlines_;                                 // guarded by mu_
  std::optional<core::Clock::MonoTime> last_progress_;  // guarded by mu_
  bool progress_pending_ = false;                       // guarded by mu_
  int32_t embedding_count_ = 0;                         // guarded by mu_
  int32_t progress_total_ = 0;                          // guarded by mu_
};

using EventBatch = std::vector<Event>;
using EventQueue = EventChannel<EventBatch>;

// Reads the worker's stdout until a terminal event followed by a clean end, a failure or a
// closed queue. Accepted `Stage`, `HelperReady` and terminal events go to the queue in batches,
// in order (the reader waits while it is full); `Progress` stays in the state. A failure is sent as a `Failure` event.
// A `Stage` event's detail may come unread: the taker calls read_detail() before using it.
// Closes `stdout_fd`.
void read_worker_events(int stdout_fd, SupervisionState& state, EventQueue& queue, bool helper,
                        const core::Clock& clock);

// What a run gives back to its finishing step: the worker's result, or why it has none.
using RunResult = std::variant<ResultEvent, Failure>;

struct DriverHooks {
  // Asked before every wait: a stop ends the run with it.
  std::function<std::optional<Stop>()> stop;
  // Asked once more after the driver returned; a stop found replaces its result. Empty: `stop`.
  std::function<std::optional<Stop>()> stop_after;
  // The latest counter, at most once per poll.
  std::function<void(int32_t count, int32_t total)> progress;
  // Stage events and the helper's ready notice, as (phase, name, detail).
  std::function<void(StagePhase, const std::string&, core::json::Value)> stage_event;
};

// The driver loop of one run. The child must be owned; its pipes are taken out of it (standard
// input comes back once the request is written).
RunResult drive_inference(WorkerChild& child, const Request& request, double duration_seconds,
                          const DriverHooks& hooks, const core::Clock& clock);

}  // namespace speaker_process
