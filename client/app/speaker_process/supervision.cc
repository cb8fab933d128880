#include "speaker_process/supervision.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "core/oneshot.h"
#include "core/thread_names.h"
#include "speaker_process/line_reader.h"
#include "speaker_process/pipe_threads.h"
#include "speaker_process/worker_child.h"

namespace speaker_process {

using core::json::Value;
using Mono = core::Clock::MonoTime;

namespace {

std::chrono::nanoseconds seconds_ns(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 1e9)));
}

constexpr auto kStall = std::chrono::seconds(300);

}  // namespace

Deadlines compute_deadlines(Mono spawn, double d, bool helper) {
  Deadlines out;
  out.overall = spawn + seconds_ns(std::min(2 * d + 300, 21600.0));
  if (helper) {
    out.pre_count = out.overall;
    out.startup = spawn + std::chrono::seconds(60);
  } else {
    out.pre_count = spawn + seconds_ns(std::min(std::max(d / 4, 300.0), 2700.0));
  }
  return out;
}

std::optional<FailureKind> SupervisionState::passed_locked(Mono now) const {
  if (deadlines_.startup && now >= *deadlines_.startup) return FailureKind::StartupDeadline;
  const Mono stall = last_progress_ ? *last_progress_ + kStall : deadlines_.pre_count;
  if (stall < deadlines_.overall && now >= stall)
    return last_progress_ ? FailureKind::NoProgress : FailureKind::PreCountStall;
  if (now >= deadlines_.overall) return FailureKind::Deadline;
  return std::nullopt;
}

std::optional<FailureKind> SupervisionState::passed(Mono now) const {
  std::lock_guard lock(mu_);
  return passed_locked(now);
}

std::optional<FailureKind> SupervisionState::accept_progress(Mono now, int32_t count, int32_t total) {
  std::lock_guard lock(mu_);
  if (auto f = passed_locked(now)) return f;
  last_progress_ = now;
  progress_pending_ = true;
  embedding_count_ = count;
  progress_total_ = total;
  return std::nullopt;
}

std::optional<FailureKind> SupervisionState::accept_helper_ready(Mono now) {
  std::lock_guard lock(mu_);
  if (auto f = passed_locked(now)) return f;
  if (!deadlines_.startup) return FailureKind::InvalidOutput;
  deadlines_.startup.reset();
  return std::nullopt;
}

std::optional<std::pair<int32_t, int32_t>> SupervisionState::take_pending() {
  std::lock_guard lock(mu_);
  if (!progress_pending_) return std::nullopt;
  progress_pending_ = false;
  return std::pair{embedding_count_, progress_total_};
}

namespace {

// The events of one or more blocks the pipe gave, handed to the driver in one push: a fast
// stream then costs one lock and at most one wake-up per block, not per event. The reader holds a
// batch while more input is already waiting, up to kBatchEvents, and hands it over before it
// would wait on the pipe. False once the driver is gone.
class Outbox {
 public:
  explicit Outbox(EventQueue& queue) : queue_(queue) {}
  bool deliver(Event&& event) {
    batch_.push_back(std::move(event));
    return batch_.size() < kBatchEvents || flush();
  }
  bool flush() {
    if (batch_.empty()) return !queue_.closed();
    EventBatch out;
    out.reserve(kBatchEvents / 8);
    std::swap(out, batch_);
    return queue_.push(std::move(out));
  }

 private:
  static constexpr size_t kBatchEvents = 4096;
  EventQueue& queue_;
  EventBatch batch_;
};

// The accepted counts of the block being read. The clock is read once per block the pipe gives,
// at its first progress or ready line: every line of a block arrived at that instant. The first
// accepted count of a block is checked against the deadlines there; a later one of the same
// block cannot fail that check (the same instant, and the stall bound has just moved past it), so
// it is kept here and stored once, before the next read or when the reader ends.
class BlockProgress {
 public:
  BlockProgress(SupervisionState& state, const core::Clock& clock) : state_(state), clock_(clock) {}
  Mono now() {
    if (!now_) now_ = clock_.mono_now();
    return *now_;
  }
  std::optional<FailureKind> accept(int32_t count, int32_t total) {
    if (checked_) {
      unstored_ = true;
      count_ = count;
      total_ = total;
      return std::nullopt;
    }
    if (auto f = state_.accept_progress(now(), count, total)) return f;
    checked_ = true;
    return std::nullopt;
  }
  std::optional<FailureKind> accept_helper_ready() { return state_.accept_helper_ready(now()); }
  // Stores the block's latest count; the next line comes from a new block.
  std::optional<FailureKind> end_block() {
    std::optional<FailureKind> f;
    if (unstored_) f = state_.accept_progress(now(), count_, total_);
    unstored_ = false;
    now_.reset();
    checked_ = false;
    return f;
  }

 private:
  SupervisionState& state_;
  const core::Clock& clock_;
  std::optional<Mono> now_;
  bool checked_ = false;
  bool unstored_ = false;  // count_ and total_ are the block's latest, not yet stored
  int32_t count_ = 0;
  int32_t total_ = 0;
};

// The reader proper: the failure that ended it, or nothing after a terminal event and a clean end.
std::optional<FailureKind> read_events(int fd, BlockProgress& progress, Outbox& queue, bool helper) {
  LimitedLineReader reader(fd, kWorkerMaxLine, kWorkerMaxTotal);
  std::optional<std::string> open_stage;
  std::optional<uint32_t> fixed_total;
  uint32_t last_count = 0;
  (void)helper;
  for (;;) {
    if (!reader.line_ready()) {
      // The next line needs a read: what this block gave is stored and, unless more input is
      // already waiting, handed over, so nothing waits behind a blocking read.
      if (auto f = progress.end_block()) return f;
      if (!reader.input_waiting() && !queue.flush()) return std::nullopt;
    }
    LineRead read = reader.read_limited_line();
    if (std::holds_alternative<LineOverLimit>(read)) return FailureKind::OutputLimit;
    if (std::holds_alternative<LineIncomplete>(read)) return FailureKind::InvalidOutput;
    if (std::holds_alternative<LineEnd>(read)) return FailureKind::UnexpectedExit;
    // A detail is read by the driver, off this thread, and only once it is used.
    auto event = parse_event_line_deferred(std::get<std::string_view>(read));
    if (!event) return FailureKind::InvalidOutput;
    if (auto* stage = std::get_if<StageEvent>(&*event)) {
      if (!is_stage_name(stage->name)) return FailureKind::InvalidOutput;
      if (stage->phase == StagePhase::Begin) {
        if (open_stage) return FailureKind::InvalidOutput;
        open_stage = stage->name;
      } else if (stage->phase == StagePhase::End) {
        if (open_stage != stage->name) return FailureKind::InvalidOutput;
        open_stage.reset();
      }
      if (!queue.deliver(std::move(*event))) return std::nullopt;
      continue;
    }
    const bool inference_open = open_stage == "diarizer-inference";
    if (auto* p = std::get_if<ProgressEvent>(&*event)) {
      if (!inference_open || p->count < 1 || p->count > p->total) return FailureKind::InvalidOutput;
      if (fixed_total && *fixed_total != p->total) return FailureKind::InvalidOutput;
      fixed_total = p->total;
      if (p->count <= last_count) continue;
      if (p->total > static_cast<uint32_t>(INT32_MAX)) return FailureKind::InvalidOutput;
      if (auto f = progress.accept(static_cast<int32_t>(p->count), static_cast<int32_t>(p->total))) return f;
      last_count = p->count;
      continue;
    }
    if (std::holds_alternative<HelperReadyEvent>(*event)) {
      if (!inference_open) return FailureKind::InvalidOutput;
      if (auto f = progress.accept_helper_ready()) return f;
      if (!queue.deliver(std::move(*event))) return std::nullopt;
      continue;
    }
    // Terminal: passed on only once the stream ends cleanly behind it.
    if (auto f = progress.end_block()) return f;
    if (!queue.flush()) return std::nullopt;
    LineRead after = reader.read_limited_line();
    if (std::holds_alternative<LineOverLimit>(after)) return FailureKind::OutputLimit;
    if (!std::holds_alternative<LineEnd>(after)) return FailureKind::InvalidOutput;
    (void)queue.deliver(std::move(*event));
    return std::nullopt;
  }
}

}  // namespace

void read_worker_events(int stdout_fd, SupervisionState& state, EventQueue& queue, bool helper,
                        const core::Clock& clock) {
  core::fs::UniqueFd owned(stdout_fd);
  Outbox outbox(queue);
  BlockProgress progress(state, clock);
  auto failure = read_events(stdout_fd, progress, outbox, helper);
  // A count read before the end is stored as if the end had not come (at the instant it was
  // checked, so no deadline can have passed for it).
  (void)progress.end_block();
  // What was read before the end goes first, as it came.
  if (failure) (void)outbox.deliver(Event(FailureEvent{*failure}));
  (void)outbox.flush();
  queue.close();
}

RunResult drive_inference(WorkerChild& child, const Request& request, double duration_seconds,
                          const DriverHooks& hooks, const core::Clock& clock) {
  core::fs::UniqueFd in = child.take_stdin();
  core::fs::UniqueFd out = child.take_stdout();
  if (!in || !out) return Failure(FailureKind::PipeSetup);

  auto [sender, receiver] = core::make_oneshot<WriterMessage>();
  if (!start_request_writer({std::move(in), request, std::move(sender)})) return Failure(FailureKind::PipeSetup);

  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  auto state = std::make_shared<SupervisionState>(
      compute_deadlines(child.spawned_at(), duration_seconds, child.process_group()));
  const bool helper = child.process_group();
  try {
    std::thread([queue, state, fd = out.release(), helper, &clock, mark = mark_run_thread()] {
      core::set_current_thread_name("diarizer-inference");
      read_worker_events(fd, *state, *queue, helper, clock);
    }).detach();
  } catch (...) {
    return Failure(FailureKind::PipeSetup);
  }
  // The reader ends by itself once the pipe closes; a closed queue tells it the driver is gone.
  struct CloseOnExit {
    EventQueue& q;
    ~CloseOnExit() { q.close(); }
  } close_queue{*queue};

  bool stdin_back = false;
  Value& fields = child.fields();
  // The batch taken last: its events are handled one per turn of the loop, as they came.
  EventBatch held;
  size_t next_held = 0;
  for (;;) {
    if (!stdin_back) {
      if (auto message = receiver.try_take()) {
        // A writer that ended without a message closed the channel: the request did not go out.
        if (!*message) return Failure(FailureKind::RequestWrite);
        auto* written = std::get_if<RequestWritten>(&**message);
        if (!written) return Failure(FailureKind::RequestWrite);
        child.put_stdin(std::move(written->stdin_pipe));
        stdin_back = true;
      }
    }
    if (hooks.stop)
      if (auto stop = hooks.stop()) return Failure(*stop);
    std::optional<Event> event;
    if (next_held == held.size()) {
      held.clear();
      next_held = 0;
      if (auto batch = queue->pop(kDriverPoll, clock)) held = std::move(*batch);
    }
    if (next_held < held.size()) event = std::move(held[next_held++]);
    if (event)
      if (auto* s = std::get_if<StageEvent>(&*event)) s->read_detail();
    if (helper && event)
      if (const auto* s = std::get_if<StageEvent>(&*event);
          s && s->phase == StagePhase::Detail && s->name == "diarizer-inference") {
        for (const char* key : {"helper_pid", "descendant_cleanup_verified"})
          if (s->detail.contains(key)) fields[key] = s->detail[key];
      }
    if (auto passed = state->passed(clock.mono_now())) return Failure(*passed);
    if (auto counter = state->take_pending()) {
      fields["embedding_count"] = counter->first;
      fields["progress_total"] = counter->second;
      if (hooks.progress) hooks.progress(counter->first, counter->second);
    }
    if (!event) {
      if (queue->drained()) return Failure(FailureKind::UnexpectedExit);
      continue;
    }
    if (auto* s = std::get_if<StageEvent>(&*event)) {
      if (!s->detail.contains("child_pid")) s->detail["child_pid"] = child.pid();
      if (hooks.stage_event) hooks.stage_event(s->phase, s->name, std::move(s->detail));
    } else if (auto* h = std::get_if<HelperReadyEvent>(&*event)) {
      if (hooks.stage_event)
        hooks.stage_event(StagePhase::Detail, "diarizer-inference",
                          Value{{"child_pid", child.pid()}, {"helper_pid", h->pid}, {"reason_code", "diarize_helper_ready"}});
    } else if (auto* r = std::get_if<ResultEvent>(&*event)) {
      return std::move(*r);
    } else if (auto* f = std::get_if<FailureEvent>(&*event)) {
      return f->failure;
    }
  }
}

}  // namespace speaker_process
