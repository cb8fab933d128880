#pragma once
// Bookkeeping around a job: the automatic-retry record of a failed automatic attempt, the journal
// record of a progress plan, and whether a request asks for a summary.
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "processing_progress/progress_plan.h"
#include "workspace_database/writer.h"

namespace pipeline {

// Replaces the memo's `auto_retry`: attempts counted per automatic operation, the next attempt
// due 60 s after the first failure and 120 s after the second, exhausted from the third. A deleted
// or unreadable memo is left alone. Logs "auto_attempt_failed" (warn) with the attempt count.
void record_auto_attempt_failure(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                 std::string_view reason_code, const core::Clock& clock = core::real_clock(),
                                 const ProcessingJournal& journal = {});

// Journal "progress_plan" for one stage of the plan.
void log_progress_plan(const ProcessingJob& job, const processing_progress::ProgressPlan& plan,
                       std::string_view stage);

// `summary_after_transcript` false says no; otherwise `auto_summarize`, `summary_requested` or
// `manual_summary_after_transcript` true says yes. Only JSON booleans count.
bool request_wants_summary(const core::json::Value& request);

}  // namespace pipeline
