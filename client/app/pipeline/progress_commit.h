#pragma once
// Storing a job's progress object on its memo, and the journal record of a refused update.
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "workspace_database/writer.h"

namespace pipeline {

struct ProgressUpdate {
  core::json::Value attempt;   // the attempt the update belongs to
  core::json::Value progress;  // the new `processing_progress`; its organize estimate as stored
  bool stored = false;         // set when the object was stored
};

// Under the writer lock and task ownership: the object is stored (its organize estimate smoothed
// against the stored one) only while the job runs and the memo's `generation.log_attempt_id` is the
// update's attempt; `updated_at` is refreshed either way.
core::Status commit_progress_update(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                    ProgressUpdate& update, const core::Clock& clock = core::real_clock());

// Journal "progress_rejected" (module "pipeline") with the caller's reason code.
void log_progress_rejected(const ProcessingJob& job, std::string_view reason_code);

}  // namespace pipeline
