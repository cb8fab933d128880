/*
 * Runs one speaker inference on a thread of its own while the owner keeps a handle to it. The
 * thread and the handle meet in shared state: a stop slot and the latest progress, each under its
 * own mutex, and a result written once before the thread ends. A job-wide control word can stop
 * the run too, until the driver has returned. The owner either calls join() and passes the result
 * to end_overlap(), or calls abandon(), which does the stop, the wait and the closing of the span
 * itself.
 */
#include "speaker_process/supervisor.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/fs.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "core/thread_names.h"

namespace speaker_process {

using core::json::Value;

namespace {

pipeline::StageInterruption interruption_of(const Stop& stop) {
  switch (stop.kind) {
    case Stop::Kind::Skipped: return pipeline::StageInterruption::skipped(stop.reason);
    case Stop::Kind::Retry: return pipeline::StageInterruption::retry_scheduled();
    case Stop::Kind::Cancelled: return pipeline::StageInterruption::cancelled();
  }
  return pipeline::StageInterruption::cancelled();
}

}  // namespace


// The slot wins over the control word, so the owner's own stop keeps its kind and reason. In the
// word, 0 means go on, 2 means retry and any other value cancels.
std::optional<Stop> supervisor_stop_request(const std::optional<Stop>& slot, int32_t control) {
  if (slot) return slot;
  if (control == 0) return std::nullopt;
  return control == 2 ? Stop::retry() : Stop::cancelled();
}

int32_t speaker_thread_count(unsigned logical, std::optional<unsigned> performance_cores) {
  // hardware_concurrency() may return 0 when the count is unknown; one thread is then used.
  if (logical == 0) return 1;
  if (logical >= 10) return 6;
  // The core count matters only at 8 or 9 logical processors: 8 with 8 cores give 6 threads, 8
  // with 4 cores or an unknown count give 4.
  if (logical >= 8 && performance_cores && *performance_cores > 7) return 6;
  return static_cast<int32_t>(std::min(logical, 4u));
}

std::optional<unsigned> physical_core_count(const std::filesystem::path& cpu_root) {
  // A core is one (package, core) pair of the processors' topology; its hyper-threads share it.
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  // The error_code forms keep a missing or failing directory from throwing; cores found before an
  // error still count.
  for (std::filesystem::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test rejects a bare "cpu", which all_of would accept because it is true for an
    // empty range; the digit test drops entries such as "cpufreq".
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto package = core::fs::read_file(it->path() / "topology" / "physical_package_id", 64);
    auto id = core::fs::read_file(it->path() / "topology" / "core_id", 64);
    if (!package || !id) continue;
    cores.emplace(std::string(core::unicode::trim(*package)), std::string(core::unicode::trim(*id)));
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

int32_t performance_core_count() {
  // The processors' own performance-core count has no Linux counterpart: the physical cores stand in.
  return speaker_thread_count(std::thread::hardware_concurrency(), physical_core_count("/sys/devices/system/cpu"));
}

// Never empty, so abandon() dereferences it unchecked. The reason is used only while the control
// word is 0.
std::optional<Stop> SupervisorHandle::stop_from_control(std::string_view reason) const {
  const int32_t word = control_ ? control_->load() : 0;
  if (word == 0) return Stop::skipped(std::string(reason));
  return word == 2 ? Stop::retry() : Stop::cancelled();
}

// Returns null if the thread cannot start. The clocks and the process control are held by pointer,
// so they must outlive the run.
std::unique_ptr<SupervisorHandle> SupervisorHandle::spawn(RunParameters parameters, WorkerLaunch launch,
                                                          std::shared_ptr<std::atomic<int32_t>> control, Value fields,
                                                          const core::Clock& clock, StageEventSink stage_event) {
  std::unique_ptr<SupervisorHandle> h(new SupervisorHandle());
  h->control_ = std::move(control);
  h->clock_ = &clock;
  effective_os_major(parameters.helper, fields);
  h->overlap_.emplace(pipeline::StageSpan::begin("speakers_overlap", fields, clock));
  fields["parent_span_id"] = h->overlap_->span_id();
  // Saved after the parent id is set, so the span abandon() opens has the overlap span as its
  // parent too.
  h->fields_ = fields;
  try {
    // The thread captures its own copies and shared pointers, never the handle.
    h->thread_ = std::thread([shared = h->shared_, done = h->done_, control = h->control_, parameters, launch, fields,
                             stage_event = std::move(stage_event)] {
      core::set_current_thread_name("speaker-supervisor");
      const auto ask = [&]() -> std::optional<Stop> {
        std::optional<Stop> slot;
        {
          std::lock_guard lock(shared->stop_mu);
          slot = shared->stop;
        }
        return supervisor_stop_request(slot, control ? control->load() : 0);
      };
      StageResult result = StageError(std::string(kMonitorFailed));
      try {
        // The worker start: the backend choice and the "speakers" span come before the stop check.
        Value run_fields = fields;
        effective_os_major(parameters.helper, run_fields);
        Value selected = run_fields;
        selected["stage"] = "diarization_backend";
        selected["outcome"] = "selected";
        runtime_journal::record("chain", "stage_detail", std::move(selected));
        auto span = pipeline::StageSpan::begin("speakers", run_fields, launch.clock ? *launch.clock : core::real_clock());
        run_fields["parent_span_id"] = span.span_id();
        // A stop that is already set here ends the run before a worker is started.
        if (auto stop = ask()) {
          result = StageError(*stop);
        } else {
          DriverHooks hooks;
          hooks.stop = ask;
          // Once the driver returned only the slot counts: the owner's abandon, not a job word
          // raised after the run finished, is what replaces its result.
          hooks.stop_after = [&]() -> std::optional<Stop> {
            std::lock_guard lock(shared->stop_mu);
            return shared->stop;
          };
          hooks.stage_event = stage_event;
          // One slot holds the latest count: if 3 and then 5 arrive before a take, only 5 is seen.
          hooks.progress = [shared](int32_t count, int32_t total) {
            std::lock_guard lock(shared->progress_mu);
            shared->pending = true;
            shared->count = count;
            shared->total = total;
          };
          result = start_and_drive(parameters, launch, run_fields, hooks);
        }
        if (std::holds_alternative<DiarizationOutput>(result)) std::move(span).succeed(Value::object());
        else if (const auto* stopped = std::get_if<Stop>(&std::get<StageError>(result)))
          std::move(span).end_interrupted(interruption_of(*stopped));
        else std::move(span).end_with_failure_message(std::get<std::string>(std::get<StageError>(result)));
      } catch (...) {
        // An exception leaving a thread function would terminate the program, so it becomes a
        // failure message.
        result = StageError(std::string(kMonitorFailed));
      }
      // Written without a lock because join() reads it only after the thread has ended. The done
      // flag follows it, so a true flag means the result is in place.
      shared->result = std::move(result);
      done->store(true);
    });
  } catch (...) {
    std::move(*h->overlap_).fail("thread_spawn_failed");
    return nullptr;
  }
  return h;
}

SupervisorHandle::~SupervisorHandle() {
  // Destroying a joinable std::thread terminates the program, so a run nobody joined is stopped
  // and waited for here.
  if (thread_.joinable()) abandon();
}

std::optional<std::pair<int32_t, int32_t>> SupervisorHandle::take_progress() {
  std::lock_guard lock(shared_->progress_mu);
  if (!shared_->pending) return std::nullopt;
  shared_->pending = false;
  return std::pair{shared_->count, shared_->total};
}

// Blocks until the run ends and moves the result out, so a second call gets the failure message.
StageResult SupervisorHandle::join() {
  if (!thread_.joinable()) return StageError(std::string(kMonitorFailed));
  thread_.join();
  if (!shared_->result) return StageError(std::string(kMonitorFailed));
  return std::move(*shared_->result);
}

void SupervisorHandle::abandon(std::string_view reason) {
  if (!thread_.joinable()) return;
  // Decided once, so the slot and both spans report the same stop even if the control word changes
  // during the wait.
  const Stop stop = *stop_from_control(reason);
  auto join_span = pipeline::StageSpan::begin("speakers_join", fields_, *clock_);
  {
    std::lock_guard lock(shared_->stop_mu);
    // Must be set before the join, or the wait could last as long as the whole run.
    shared_->stop = stop;
  }
  (void)join();
  std::move(join_span).end_interrupted(interruption_of(stop));
  if (overlap_) {
    std::move(*overlap_).end_interrupted(interruption_of(stop));
    overlap_.reset();
  }
}

// Closes the span once; after an earlier call or an abandon() that closed it, this does nothing.
void SupervisorHandle::end_overlap(const StageResult& result) {
  if (!overlap_) return;
  if (std::holds_alternative<DiarizationOutput>(result)) std::move(*overlap_).succeed(Value::object());
  else if (const auto* stop = std::get_if<Stop>(&std::get<StageError>(result)))
    std::move(*overlap_).end_interrupted(interruption_of(*stop));
  else std::move(*overlap_).end_with_failure_message(std::get<std::string>(std::get<StageError>(result)));
  overlap_.reset();
}

}  // namespace speaker_process
