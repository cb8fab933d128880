#pragma once
// Progress of a processing job: which updates reach the memo's "processing_progress". Updates come
// from the job body and the stages' counters, out of order and for stale attempts; stale ones are
// rejected, steady counters are throttled (a write only when the percent moved by two points or a
// second passed), the rest are written under task ownership and announced to the front end.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/processing_job.h"
#include "pipeline/stages/summary_estimate.h"
#include "processing/processing_service.h"
#include "workspace_database/writer.h"

namespace processing {

struct ProgressUpdate {
  std::string_view stage;  // "organize" or "summary"
  std::string_view phase;
  std::optional<double> completed;
  std::optional<double> total;
  std::optional<std::string> unit;
  std::string_view state = "running";  // or "complete"
};

// The workspace and the front end as progress reaches them.
struct ProgressTarget {
  workspace_database::WorkspaceWriter* writer = nullptr;
  EventSink events;
  const core::Clock* clock = &core::real_clock();
  // The summary's remaining time at a done fraction (0..1) of the whole stage; unset or none
  // leaves a running summary without an estimate. Asked only for an update that is written.
  std::function<std::optional<pipeline::SummaryRemaining>(double fraction)> summary_remaining;
};

// Errors: "Processing cancelled" on entry, and the errors of the owned memo write. Dropped,
// rejected and throttled updates succeed without writing.
core::Status apply_progress_update(const ProgressTarget& target, pipeline::ProcessingJob& job, const ProgressUpdate& update);

// The job entered a phase: written unless the memo already shows that running phase.
core::Status report_progress(const ProgressTarget& target, pipeline::ProcessingJob& job, std::string_view stage,
                             std::string_view phase);

// Whether an update of `stage` in `state` comes after what the stored progress shows.
bool is_stale_progress_update(std::string_view stage, std::string_view state, const core::json::Value& stored);

}  // namespace processing
