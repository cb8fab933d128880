#pragma once
// One admitted processing job as the stages see it: the memo, the request record of its attempt,
// the cancel flag it shares with the processing service, its transcription pause control and the
// write-once cells that the job fills as it learns about its recording.
//
// Cancel flag: 0 while the job may run, 1 cancelled, 2 interrupted to be retried because a live
// session needs the local models. Any non-zero value stops the job.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asr_pause/asr_pause.h"
#include "core/clock.h"
#include "core/json.h"
#include "inference_queue/inference_queue.h"
#include "pipeline/task_memo_update.h"
#include "processing_progress/progress_plan.h"
#include "version_access/version_access.h"

namespace pipeline {

inline constexpr int32_t kJobRunning = 0;
inline constexpr int32_t kJobCancelled = 1;
inline constexpr int32_t kJobInterrupted = 2;

// Filled at most once, from any thread; the first value stays and is never cleared.
template <typename T>
class WriteOnce {
 public:
  // True when this call filled the cell.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool filled() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;  // guarded by mu_
};

// A published transcription time estimate.
struct TranscriptionEstimate {
  double seconds = 0;
  uint64_t samples = 0;
  uint64_t real_samples = 0;
  uint64_t assumed_samples = 0;
  bool operator==(const TranscriptionEstimate&) const = default;
};

// A summary duration estimate: total seconds and the samples it was made from.
struct SummaryEstimate {
  double seconds = 0;
  uint64_t samples = 0;
  uint64_t real_samples = 0;
  uint64_t assumed_samples = 0;
  bool operator==(const SummaryEstimate&) const = default;
};

// The job's side of the summary time estimate; every cell but the current total is set once.
struct SummaryTiming {
  WriteOnce<uint64_t> source_chars;
  WriteOnce<core::Clock::MonoTime> started;
  // Must be set before any estimate is made.
  std::atomic<bool> estimate_gate{false};
  WriteOnce<SummaryEstimate> initial;
  std::mutex total_mu;
  std::optional<double> current_total;  // guarded by total_mu
  double last_revised_fraction = 0;     // guarded by total_mu
};

struct ProcessingJob {
  std::string memo_id;
  std::string mode;  // "mindmap", "diarize", "generate", ...
  core::json::Value request = core::json::Value::object();
  std::shared_ptr<std::atomic<int32_t>> cancel = std::make_shared<std::atomic<int32_t>>(kJobRunning);
  std::shared_ptr<asr_pause::AsrPauseControl> pause;  // may be null before transcription is set up
  // The job's place in the inference queue, made at admission; dropping the last reference
  // withdraws it while it still waits.
  std::shared_ptr<inference_queue::Ticket> ticket;
  // One unit of version access, held from admission until the job is dropped.
  std::optional<version_access::VersionAccess> access;

  WriteOnce<processing_progress::ProgressPlan> initial_plan;
  WriteOnce<processing_progress::ProgressPlan> summary_plan;
  WriteOnce<core::Clock::MonoTime> transcription_started;
  WriteOnce<std::optional<TranscriptionEstimate>> transcription_eta;  // filled with "no estimate" too

  SummaryTiming summary_timing;

  // Whether speaker work may run beside transcription.
  bool speakers_overlap_asr = false;

  std::mutex tracker_mu;
  processing_progress::OrganizeRateTracker tracker;  // guarded by tracker_mu

  // Whether the memo has a capture-integrity record; unset takes the full-record path.
  std::function<core::Result<bool>(storage::Connection& conn, std::string_view memo_id)> has_integrity_record;
  // The recorder diagnostics' view of the memo's processing state after each write.
  ProcessingJournal journal;

  bool cancelled() const { return cancel->load() != 0; }
  // The request's `task_id` when it is a text, else the memo id.
  std::string task_id() const;
  // The request's `task_id` as the ownership test compares it (the empty text when absent).
  std::string owner_task_id() const;
  // What the task-owned memo update needs of this job.
  TaskRef task_ref() const;
  // The paused milliseconds of the transcription so far (0 without a pause control).
  uint64_t paused_ms() const { return pause ? pause->paused_total_ms() : 0; }
};

// The safe point of the job's local transcription: blocks while the user's pause of it is asked
// for or held, and fails with "Processing cancelled" once the run state is not 0 (cancelled, or
// preempted by a live recording). Without a pause control only the run state is checked.
core::Status job_pause_point(const ProcessingJob& job);

// The summary-recalibrated plan, else the initial plan, else the request's stored `progress_plan`.
std::optional<processing_progress::ProgressPlan> current_progress_plan(const ProcessingJob& job);

// The span context of a task: `task_id`, `memo_id`, `generation_id` (the request's `task_id`),
// `operation_id`, `attempt_id`, `parent_span_id` (the request's `chain_span_id`),
// `previous_attempt_id` and `source_revision`; absent members are null.
core::json::Value task_view(const core::json::Value& request, std::string_view memo_id);

// Seconds since transcription started less the paused time, never negative; none before the start.
std::optional<double> active_transcription_seconds(const ProcessingJob& job, const core::Clock& clock);

}  // namespace pipeline
