/*
 * Starts the speaker worker as a child process, ends it under every outcome and records how it
 * went. A spawned WorkerChild owns the process and blocking copies of its pipe ends;
 * run_inference_request takes that ownership back, closes the input, waits, kills where needed and
 * logs the exit. A child that outlasts these waits goes to a detached reaper thread. Reapers and
 * marked run threads share one counter under a mutex, which the wait functions at the end watch
 * until it is zero.
 */
#include "speaker_process/worker_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock_wait.h"
#include "core/journal.h"
#include "core/thread_names.h"

namespace speaker_process {

using core::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 25ms;

// Counts the reaper threads and the run threads marked by mark_run_thread together, so one wait
// covers both.
struct ReaperCount {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
};
// Never destroyed: a reaper waits for its child without a limit and may outlive main.
ReaperCount& reapers() {
  static ReaperCount* r = new ReaperCount();
  return *r;
}

// Our own copy of a pipe end, blocking, so the threads can read and write it plainly.
core::Result<core::fs::UniqueFd> own_copy(int fd) {
  if (fd < 0) return core::fail("pipe missing");
  // The copy gets a number of at least 3, clear of the standard streams, and closes on exec: a
  // later child that inherited the input's write end would keep this worker from seeing its input
  // close.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return core::fail(std::string(std::strerror(errno)));
  const int flags = ::fcntl(copy, F_GETFL);
  // O_NONBLOCK belongs to the open pipe end and not to the descriptor, so clearing it on the copy
  // clears it for the descriptor copied from as well.
  if (flags >= 0) (void)::fcntl(copy, F_SETFL, flags & ~O_NONBLOCK);
  return core::fs::UniqueFd(copy);
}

// A pidfd turns readable when the process ends, and polling it does not reap. The pid therefore
// stays reserved, and a later kill of its group cannot hit a stranger.
bool exited_unreaped(const core::process::Child& child) {
  pollfd p{child.pidfd(), POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

// Polls every 25 ms until `done` holds or `limit` passes on `clock`.
template <class F>
bool poll_until(const core::Clock& clock, std::chrono::nanoseconds limit, F&& done) {
  // `done` is tested before the time, so it gets at least one try even with a limit of zero.
  const auto until = clock.mono_now() + limit;
  for (;;) {
    if (done()) return true;
    if (clock.mono_now() >= until) return false;
    clock.sleep_for(kPoll);
  }
}

using ReaperSlot = std::shared_ptr<std::optional<core::process::Child>>;

void run_reaper(ReaperSlot slot, Value fields, core::Clock::MonoTime spawned, const ProcessControl* control) {
  core::set_current_thread_name("speaker-reaper");
  // The child is moved out of the shared slot, so this thread alone owns it from here on.
  // `control` is a plain pointer and has to outlive the thread.
  core::process::Child child = std::move(**slot);
  slot->reset();
  control->kill(child.pid(), SIGKILL);
  std::optional<core::process::ExitStatus> status;
  // A wait that runs out after 24 h simply starts again; only an exit or a failed wait leaves the
  // loop, and the latter is logged as worker_returning without a status.
  for (;;) {
    auto waited = child.wait(24h, core::real_clock());
    if (!waited) break;
    if (*waited) {
      status = **waited;
      break;
    }
  }
  log_child_exit(status ? "worker_exit_confirmed" : "worker_returning", std::move(fields), status.has_value(), status,
                 spawned, std::nullopt, core::real_clock());
  auto& r = reapers();
  std::lock_guard lock(r.mu);
  --r.running;
  r.cv.notify_all();
}

}  // namespace

const ProcessControl& ProcessControl::real() {
  static const ProcessControl c{[](pid_t pid, int sig) { return ::kill(pid, sig); }, nullptr};
  return c;
}

core::Result<WorkerChild> WorkerChild::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             bool process_group, Value fields, const core::Clock& clock,
                                             const ProcessControl& control) {
  core::process::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.env = {};
  options.stdin_mode = core::process::Stdio::Pipe;
  options.stdout_mode = core::process::Stdio::Pipe;
  options.stderr_mode = core::process::Stdio::Null;
  options.new_process_group = process_group;
  WorkerChild w;
  // Taken before the spawn, so the elapsed time logged later includes starting the process.
  w.spawned_at_ = clock.mono_now();
  auto child = TRY(core::process::Child::spawn(options));
  w.pid_ = child.pid();
  auto in = own_copy(child.stdin_fd());
  auto out = own_copy(child.stdout_fd());
  // Closes the original so that our copy is the only write end here. Otherwise resetting stdin_
  // would not give the worker its end of input, the signal on which it leaves.
  child.close_stdin();
  w.child_.emplace(std::move(child));
  w.fields_ = std::move(fields);
  w.process_group_ = process_group;
  w.control_ = &control;
  // A failed copy does not fail the spawn: the process already runs and is owned, and that pipe
  // end just stays unset.
  if (in) w.stdin_ = std::move(*in);
  if (out) w.stdout_ = std::move(*out);
  return w;
}

WorkerChild::WorkerChild(WorkerChild&& o) noexcept
    : child_(std::move(o.child_)),
      pid_(o.pid_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      spawned_at_(o.spawned_at_),
      fields_(std::move(o.fields_)),
      process_group_(o.process_group_),
      control_(o.control_) {
  // A moved-from optional still holds a value, so it is cleared by hand; otherwise the source's
  // destructor would try to end the same run again.
  o.child_.reset();
}

WorkerChild::~WorkerChild() {
  // A child dropped without being ended is killed and logged as a monitor failure. This can block
  // for the waits below; after a normal end nothing is owned and nothing happens.
  if (owned()) (void)run_inference_request(*this, Failure(FailureKind::MonitorFailed), false);
}

std::string outcome_text(const std::optional<Failure>& outcome, bool reported_success) {
  // A clean process exit is not yet a success: without a failure, but with no success reported,
  // the run still counts as "failed".
  if (!outcome) return reported_success ? "success" : "failed";
  if (const auto* stop = std::get_if<Stop>(&*outcome)) return std::string(stop->outcome());
  return std::string(failure_outcome(std::get<FailureKind>(*outcome)));
}

void log_child_exit(std::string_view event, Value fields, bool exited, std::optional<core::process::ExitStatus> status,
                    core::Clock::MonoTime spawned, std::optional<core::Clock::MonoTime> stop_started,
                    const core::Clock& clock) {
  if (!fields.is_object()) fields = Value::object();
  const bool helper = core::json::text_is(core::json::member(fields, "backend"), kHelperBackend);
  fields["child_exited"] = exited;
  // For the helper backend the worker's exit is not enough: cleanup is complete only if its
  // descendants were also confirmed gone.
  fields["cleanup_complete"] =
      exited && (!helper || core::json::is_true(core::json::member(fields, "descendant_cleanup_verified")));
  const auto now = clock.mono_now();
  fields["elapsed_ms"] = core::elapsed_ms(spawned, now);
  if (stop_started) fields["duration_ms"] = core::elapsed_ms(*stop_started, now);
  if (exited) {
    // Copied from "outcome", which the caller must have set before logging.
    fields["exit_status"] = core::json::member(fields, "outcome");
    fields["exit_code"] = status && status->code ? *status->code : -1;
    if (status && status->signal && *status->signal >= 1 && *status->signal <= 126) fields["signal"] = *status->signal;
    else fields["signal"] = nullptr;
  } else {
    fields["exit_status"] = "termination_unconfirmed";
  }
  chain(event, fields);
}

// Ends the child and returns the final outcome. The one passed in is kept; an empty one may become
// UnexpectedExit, judged by how the process ends. On return the child is reaped or handed to a
// reaper, and both pipe ends are closed.
std::optional<Failure> run_inference_request(WorkerChild& c, std::optional<Failure> outcome, bool reported_success) {
  if (!c.owned()) return outcome;  // released already: nothing left to end
  const ProcessControl& control = *c.control_;
  const core::Clock& clock = control.clock ? *control.clock : core::real_clock();
  const auto step_started = clock.mono_now();
  Value& fields = c.fields_;
  // Points into `outcome`, which is assigned below only where it was empty and this pointer is
  // null, so it stays valid to the end.
  const Stop* stop = outcome ? std::get_if<Stop>(&*outcome) : nullptr;
  if (stop) {
    fields["outcome"] = stop->outcome();
    fields["reason_code"] = stop->reason_code();
    if (stop->kind == Stop::Kind::Cancelled) {
      fields["cancelled"] = true;
      chain("cancel_observed", fields);
    } else {
      chain("stage_detail", fields);
    }
  }

  core::process::Child& child = *c.child_;
  const pid_t pid = c.pid_;
  std::optional<core::process::ExitStatus> status;
  // Does nothing once a status is known, so the branches can call it again after a kill.
  const auto reap = [&](std::chrono::nanoseconds limit) {
    if (status) return;
    auto waited = child.wait(limit, clock);
    if (waited && *waited) status = **waited;
  };
  const auto kill_child = [&] { (void)control.kill(pid, SIGKILL); };

  if (c.process_group_) {
    const auto kill_group = [&] {
      (void)control.kill(-pid, SIGKILL);
      fields["cleanup_requested"] = true;
    };
    if (outcome) kill_group();
    // Waits without reaping, so the pid still names the group when the second kill goes out. That
    // kill is sent after a clean exit too, to take descendants the leader left behind.
    const bool seen_exit = poll_until(clock, 2s, [&] { return exited_unreaped(child); });
    kill_group();
    if (!core::json::is_true(core::json::member(fields, "descendant_cleanup_verified"))) {
      const auto helper_pid = core::json::as_unsigned(core::json::member(fields, "helper_pid"));
      // Stays false without a usable helper pid: cleanup counts as verified only when the system
      // reports that no such process exists.
      bool gone = false;
      if (helper_pid && *helper_pid <= static_cast<uint64_t>(INT32_MAX))
        gone = poll_until(clock, 2s, [&] { return ::getpgid(static_cast<pid_t>(*helper_pid)) < 0 && errno == ESRCH; });
      fields["descendant_cleanup_verified"] = gone;
    }
    c.stdin_.reset();
    reap(2s);
    // Success needs both an exit within the first 2 s and a zero status. A worker still running
    // then was ended by the group kill and counts as an unexpected exit.
    if (!outcome && !(seen_exit && status && status->success())) outcome = Failure(FailureKind::UnexpectedExit);
  } else if (!outcome) {
    // The input stays open during this wait: closing it makes a worker leave with code 1, which
    // would turn a finished run into an unexpected exit.
    reap(2s);
    if (!status || !status->success()) outcome = Failure(FailureKind::UnexpectedExit);
    if (!status) {
      c.stdin_.reset();
      kill_child();
      reap(2s);
    }
  } else if (!stop) {
    c.stdin_.reset();
    kill_child();
    reap(2s);
  } else {
    // A stopped worker is first asked to leave by closing its input. It has 1 s for that, then it
    // is killed and given 2 s more, so a stop waits about 3 s at most.
    c.stdin_.reset();
    reap(1s);
    if (!status) {
      kill_child();
      reap(2s);
    }
  }

  // The shared slot keeps the child reachable from here if the thread cannot be started. Clearing
  // child_ afterwards releases ownership, so the destructor will not end the run a second time.
  auto slot = std::make_shared<std::optional<core::process::Child>>(std::move(*c.child_));
  c.child_.reset();
  fields["outcome"] = outcome_text(outcome, reported_success);
  if (outcome) {
    const std::string reason = stop ? stop->reason_code()
                                    : std::string(failure_reason_code(std::get<FailureKind>(*outcome)));
    fields["reason_code"] = reason;
    fields["timed_out"] = fields["outcome"] == "timed_out";
  }
  const std::optional<core::Clock::MonoTime> stop_started = stop ? std::optional(step_started) : std::nullopt;
  if (status) {
    log_child_exit("child_exit", fields, true, status, c.spawned_at_, stop_started, clock);
    c.stdin_.reset();
    c.stdout_.reset();
    return outcome;
  }

  // Still running after every wait: a thread of its own waits for it without a limit.
  {
    auto& r = reapers();
    std::lock_guard lock(r.mu);
    // Raised before the thread starts, so a waiter cannot see zero while a reaper is about to run.
    ++r.running;
  }
  try {
    std::thread(run_reaper, slot, fields, c.spawned_at_, &control).detach();
  } catch (...) {
    {
      auto& r = reapers();
      std::lock_guard lock(r.mu);
      --r.running;
    }
    Value copy = fields;
    copy["reason_code"] = "thread_spawn_failed";
    copy["fallback"] = true;
    chain("worker_spawn_failed", copy);
    fields["fallback"] = true;
    // No thread took the child, so it is still in the slot, and this thread kills it and waits for
    // it itself.
    core::process::Child& taken = **slot;
    (void)control.kill(taken.pid(), SIGKILL);
    std::optional<core::process::ExitStatus> last;
    if (auto waited = taken.wait(24h, core::real_clock()); waited && *waited) last = **waited;
    log_child_exit("child_exit", fields, last.has_value(), last, c.spawned_at_, stop_started, clock);
    c.stdin_.reset();
    c.stdout_.reset();
    return outcome;
  }
  // Logged now as unconfirmed; the reaper adds its own record once the process has really ended.
  log_child_exit("child_exit", fields, false, std::nullopt, c.spawned_at_, stop_started, clock);
  c.stdin_.reset();
  c.stdout_.reset();
  return outcome;
}

void chain(std::string_view event, const Value& fields) { runtime_journal::record("chain", event, fields); }

std::shared_ptr<void> mark_run_thread() {
  {
    auto& r = reapers();
    std::lock_guard lock(r.mu);
    ++r.running;
  }
  // A shared_ptr runs its deleter even for a null pointer, so this is a pure token: the count
  // falls when its last copy is released.
  return std::shared_ptr<void>(nullptr, [](void*) {
    auto& r = reapers();
    std::lock_guard lock(r.mu);
    --r.running;
    r.cv.notify_all();
  });
}

// Waits without a limit, so one child that never ends, or one token still held, blocks the caller.
void wait_for_reapers() {
  auto& r = reapers();
  std::unique_lock lock(r.mu);
  r.cv.wait(lock, [&] { return r.running == 0; });
}

// Returns false if the limit passes on `clock` while a thread is still counted; the threads
// themselves go on.
bool wait_for_reapers_within(std::chrono::nanoseconds limit, const core::Clock& clock) {
  auto& r = reapers();
  std::unique_lock lock(r.mu);
  return core::wait_until_on(r.cv, lock, clock, core::deadline_after(clock, limit), [&] { return r.running == 0; });
}

}  // namespace speaker_process
