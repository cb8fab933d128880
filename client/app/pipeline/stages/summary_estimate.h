#pragma once
// The running job's side of the summary time estimate: the start, the lookup key, the remaining
// time (revised from reported progress) and its write into the memo's `processing_progress`.
// The estimate is advisory: a failed write changes nothing and is not an error of the stage.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "pipeline/job_host.h"
#include "pipeline/processing_job.h"

namespace pipeline {

// The lookup key of the duration history.
struct SummaryEtaKey {
  std::string route;  // "cloud" or "local"
  std::string model_identity;
  std::string runtime;  // "local-llm" on the local route
  std::string backend;
  std::string template_id;
  std::string template_version;
  std::string task_id;
  std::string memo_id;
  std::string attempt_id;
  bool operator==(const SummaryEtaKey&) const = default;
};

// The running total of a job and the progress fraction at its last revision.
struct SummaryRevisionState {
  double total = 0;
  double last_fraction = 0;
};

// The summary duration history and its revision rule.
class SummaryEtaHistory {
 public:
  virtual ~SummaryEtaHistory() = default;
  virtual std::optional<SummaryEstimate> estimate(const SummaryEtaKey& key, uint64_t source_chars) = 0;
  // Moves `state` for `elapsed` seconds at progress `fraction`; true when the total moved enough
  // to be reported.
  virtual bool revise_total(SummaryRevisionState& state, double elapsed, double fraction) = 0;
  virtual void record_sample(const SummaryEtaKey& key, uint64_t source_chars, uint64_t elapsed_ms) = 0;
};

struct SummaryRemaining {
  double remaining_seconds = 0;
  SummaryEstimate initial;
};

SummaryEtaKey summary_eta_context_key(JobHost& host, const ProcessingJob& job, bool cloud);

// Once per job, after the gate is set and only with a source to summarise.
void publish_summary_eta_start(JobHost& host, SummaryEtaHistory& history, ProcessingJob& job, bool cloud);

std::optional<SummaryRemaining> summary_eta_now(SummaryEtaHistory& history, ProcessingJob& job,
                                                std::optional<double> progress_fraction, const core::Clock& clock);

// The memo's `processing_progress` with the estimate set, when it is this attempt's running
// summary progress and the job goes on; none otherwise.
std::optional<core::json::Value> apply_summary_eta(const ProcessingJob& job, const SummaryRemaining& remaining,
                                                   const core::json::Value& memo, const core::Clock& clock);

}  // namespace pipeline
