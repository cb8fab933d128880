#pragma once
// The memo edits the job body makes between stages, each one task-owned memo update (light path
// allowed): nothing is written once the job no longer owns the memo.
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "workspace_database/writer.h"

namespace pipeline {

// `speaker_diarization.state` = "running".
core::Status mark_speaker_diarization_running(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                              const core::Clock& clock = core::real_clock());
// `speaker_diarization` replaced by {state "cancelled", stage "identifying_speakers", updated_at now}.
core::Status cancel_speaker_identification(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                           const core::Clock& clock = core::real_clock());
// `processing_request` = null.
core::Status clear_processing_request(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                      const core::Clock& clock = core::real_clock());
// Ready with its transcript; `warning` carries the speaker error text (empty without one).
core::Status mark_transcript_ready(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                   const core::Clock& clock = core::real_clock());

// The edit for a finished transcript that gets no summary; applied inside the caller's update.
void mark_transcript_ready_summary_off(core::json::Value& memo);

// A copy of the memo's `speaker_diarization` (an object) with the new state.
core::json::Value speaker_diarization_with_state(const core::json::Value& memo, std::string_view state);

}  // namespace pipeline
