#pragma once
// Small operations around the stages: a new attempt, an automatic speaker identification given up
// after two interruptions, the success of the transcription stage, a finish without summary, the
// job's plan fixed at the start, and memo tests and edits.
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "pipeline/job_host.h"

namespace pipeline {

inline constexpr std::string_view kTrashPreserved =
    "Recording was deleted; processing result was preserved from overwriting Trash";
inline constexpr std::string_view kSpeakerInterruptedTwice =
    "Automatic speaker identification was interrupted twice. Retry speaker identification when ready.";

// Writes the attempt's request record (built by `build_request` into the memo) and saves; refuses
// a memo in the Trash.
using BuildRequest = std::function<void(core::json::Value& memo, const core::json::Value& options)>;
core::Result<core::json::Value> start_new_attempt(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                                  const core::json::Value& options, const BuildRequest& build_request,
                                                  const core::Clock& clock = core::real_clock(),
                                                  const ProcessingJournal& journal = {});

// Gives the resumable speaker stage up after its second interruption (`gave_up` set); otherwise
// only re-saves. Refuses a memo in the Trash.
core::Result<core::json::Value> mark_speaker_stage_interrupted(workspace_database::WorkspaceWriter& writer,
                                                               std::string_view memo_id, bool& gave_up,
                                                               const core::Clock& clock = core::real_clock(),
                                                               const ProcessingJournal& journal = {});

// After the transcript is committed: completes the "organize" progress, records the attempt's
// success on the memo and adds a transcription time sample.
core::Status record_transcription_stage_success(JobHost& host, ProcessingJob& job);

// True when it settled the memo as ready without a summary ("summary" span skipped).
core::Result<bool> finish_without_summary(JobHost& host, ProcessingJob& job, const core::json::Value& memo,
                                          bool light_allowed);

// Inside a task-owned edit: fixes the job's plan while the memo shows this attempt at "prepare" 0 %.
void publish_prepare_progress(ProcessingJob& job, const processing_progress::ProgressPlan& plan,
                              core::json::Value& memo, bool& changed);

struct EtaDuration {
  double remaining_seconds = 0;
  TranscriptionEstimate estimate;
};
std::optional<EtaDuration> eta_duration(const ProcessingJob& job, const core::Clock& clock);

bool set_memo_duration(core::json::Value& memo, double seconds);
bool segment_speakers_changed(const core::json::Value& before, const core::json::Value& after);
bool speaker_stage_needs_run(const core::json::Value& memo);
bool speaker_retry_exhausted(const core::json::Value& memo);
bool repairs_transcription_cancellation(const core::json::Value& memo, bool flag_a, bool flag_b, std::string_view mode);
void repair_transcription_cancellation(core::json::Value& memo, const core::json::Value& request);

// `connection` is the memo's cloud audio connection: an error, none, or {mode, role, auto_authorized}.
bool cloud_file_transcription_preauthorized(const core::Result<std::optional<core::json::Value>>& connection,
                                            const core::json::Value& memo, bool fallback);

}  // namespace pipeline
