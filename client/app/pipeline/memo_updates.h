#pragma once
// The memo edits the job body makes between stages, each one task-owned memo update (light path
// allowed): nothing is written once the job no longer owns the memo.
#include <optional>
#include <string>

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

// Waits for the conversation reconstruction's speakers: "waiting_speakers", summary held.
core::Status hold_for_reconstruction(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                     const core::Clock& clock = core::real_clock());
// The reconstruction's speakers are identified: "recorder_reconstruction"."speaker_stage" complete.
core::Status mark_reconstruction_speakers_complete(workspace_database::WorkspaceWriter& writer,
                                                   const ProcessingJob& job,
                                                   const core::Clock& clock = core::real_clock());
// Ready, the summary stage waiting for its model; keeps `request` so that the model's arrival
// resumes the summary.
core::Status mark_summary_waiting_model(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                        const core::json::Value& request,
                                        const core::Clock& clock = core::real_clock());
// Transcript ready; the summary waits for the selected AI model and keeps `request` to resume with.
core::Status defer_summary_for_model(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                     const core::json::Value& request, const core::Clock& clock = core::real_clock());
// Transcript ready after a speaker-only run; `warning` is stored (empty without one).
core::Status finish_speaker_only_job(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                     std::optional<std::string> warning, const core::Clock& clock = core::real_clock());
// Transcript ready; the cloud summary waits for its destination to be authorised.
core::Status defer_summary_for_authorization(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                             const core::Clock& clock = core::real_clock());
// Transcript ready; speakers wait for their models and run again once they are, on these segments.
core::Status defer_speakers_for_model(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                      const core::json::Value& segments, bool summary_wanted, bool manual_cloud_summary,
                                      const core::Clock& clock = core::real_clock());

// The stored `processing_request` of an attempt (null for mind maps and cloud destinations).
core::json::Value resumable_request(const core::json::Value& memo, const core::json::Value& snapshot,
                                    std::string_view mode);

// The edit for a finished transcript that gets no summary; applied inside the caller's update.
void mark_transcript_ready_summary_off(core::json::Value& memo);

// A copy of the memo's `speaker_diarization` (an object) with the new state, stamped with its
// stage and time; a stale "error" is kept only for "failed".
core::json::Value speaker_diarization_with_state(const core::json::Value& memo, std::string_view state,
                                                 const core::Clock& clock = core::real_clock());

}  // namespace pipeline
