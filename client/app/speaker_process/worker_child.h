#pragma once
// The running worker child as the parent holds it, and its one finishing step.
//
// States: owned (from spawn) -> released (run_inference_request took it out). Every started child
// passes the finishing step exactly once: it closes the lifeline (standard input), kills the child
// (and its group with the helper backend) when the run did not succeed, reaps it within fixed
// waits of 1 or 2 s polled every 25 ms, or hands it to a `speaker-reaper` thread that kills and
// waits for it without a limit. A WorkerChild discarded while still owned runs the finishing step
// with MonitorFailed, so no child escapes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "speaker_process/events.h"

namespace speaker_process {

// The seam to process control, so a test can make a kill miss or the waits run on its clock.
struct ProcessControl {
  std::function<int(pid_t pid, int sig)> kill;  // ::kill; a negative pid names a group
  const core::Clock* clock = nullptr;           // the finishing step's waits; null: the real clock
  static const ProcessControl& real();
};

class WorkerChild {
 public:
  // Starts `program` with the worker arguments, an empty environment, pipes for standard input
  // and output, standard error on the null device, and for the helper backend its own process
  // group. `fields` are the run's chain fields.
  static core::Result<WorkerChild> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         bool process_group, core::json::Value fields, const core::Clock& clock,
                                         const ProcessControl& control = ProcessControl::real());
  WorkerChild(WorkerChild&&) noexcept;
  WorkerChild& operator=(WorkerChild&&) = delete;
  WorkerChild(const WorkerChild&) = delete;
  ~WorkerChild();

  bool owned() const { return child_.has_value(); }
  pid_t pid() const { return pid_; }
  bool process_group() const { return process_group_; }
  core::Clock::MonoTime spawned_at() const { return spawned_at_; }
  core::json::Value& fields() { return fields_; }
  const ProcessControl& control() const { return *control_; }

  core::fs::UniqueFd take_stdin() { return std::move(stdin_); }
  void put_stdin(core::fs::UniqueFd fd) { stdin_ = std::move(fd); }
  core::fs::UniqueFd take_stdout() { return std::move(stdout_); }

 private:
  friend std::optional<Failure> run_inference_request(WorkerChild& child, std::optional<Failure> outcome,
                                                      bool reported_success);
  WorkerChild() = default;

  std::optional<core::process::Child> child_;
  pid_t pid_ = -1;
  core::fs::UniqueFd stdin_;
  core::fs::UniqueFd stdout_;
  core::Clock::MonoTime spawned_at_{};
  core::json::Value fields_ = core::json::Value::object();
  bool process_group_ = false;
  const ProcessControl* control_ = &ProcessControl::real();
};

// The finishing step: returns the final outcome (the given one, none, or UnexpectedExit when a
// reported result was not followed by a clean exit with status 0). The child is released.
std::optional<Failure> run_inference_request(WorkerChild& child, std::optional<Failure> outcome, bool reported_success);

// The outcome text of the chain field `outcome`.
std::string outcome_text(const std::optional<Failure>& outcome, bool reported_success);

// One chain event with the child-exit record added to `fields`.
void log_child_exit(std::string_view event, core::json::Value fields, bool exited,
                    std::optional<core::process::ExitStatus> status, core::Clock::MonoTime spawned,
                    std::optional<core::Clock::MonoTime> stop_started, const core::Clock& clock);

// One chain event of the run (module "chain").
void chain(std::string_view event, const core::json::Value& fields);

// Held by a run's detached thread other than a reaper (the event reader) while it runs, so that
// wait_for_reapers() waits for it too: it reads the event records' tables, which go at exit.
std::shared_ptr<void> mark_run_thread();

// Waits, without a limit, for every reaper thread handed a child so far and every marked thread
// still running (tests and the exit).
void wait_for_reapers();
// As wait_for_reapers, for at most `limit` on `clock` (the program's exit); false when some still run.
bool wait_for_reapers_within(std::chrono::nanoseconds limit, const core::Clock& clock);

}  // namespace speaker_process
