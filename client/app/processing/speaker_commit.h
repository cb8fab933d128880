#pragma once
// The commit of the speaker stage's result. The stage works for minutes on a snapshot of the
// memo; the result is stored only when nothing it depends on changed since (transcript text and
// times, timing basis, revision, speaker names, overrides and identities, the normalised audio).
// Otherwise the speaker stage is marked failed and the stored memo keeps its results. Names and
// identities the user gave labels that the new diarisation does not reproduce go to
// `speaker_attribution_history` before they are replaced.
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "workspace_database/writer.h"

namespace processing {

inline constexpr std::string_view kSpeakerAssociationChanged =
    "The transcript or speaker association changed during identification. Retry after editing stops. Existing results "
    "were preserved.";

// What the speaker stage hands over.
struct SpeakerCommitInput {
  core::json::Value snapshot;  // the memo as read when the stage began, with its `segments`
  std::string expected_sha256;  // the normalised audio the result was made from
  bool waive_sha256 = false;    // cloud word timing: the hash is neither checked nor written
  core::json::Value previous_diarization;  // {descriptor, turns}
  core::json::Value diarization;           // {descriptor, turns, speaker_count, model, ...}
  // Speaker matches in their JSON form ({localSpeaker, speakerId, label, displayName, ...}); the
  // label is the fallback name.
  core::json::Value matches = core::json::Value::array();
  core::json::Value segments = core::json::Value::array();  // with speakers
  core::json::Value transcript_spans = core::json::Value::array();
  core::json::Value transcript_timing;
  core::json::Value extra = core::json::Value::object();  // more members of `speaker_diarization`
};

// The stage's input record ({memo, audio_sha256, cloud_words, previous_diarization, diarization,
// identity: {matches}, relabeled_segments, transcript_spans, timing_receipt}) in that form.
SpeakerCommitInput speaker_commit_input(const core::json::Value& stage_input);

// The memo as stored, also after a refusal (then `speaker_diarization.state` is "failed").
// Errors: the poisoned writer, the memo's load error, "This processing task no longer owns the
// recording" (nothing saved) and the save error.
core::Result<core::json::Value> commit_speaker_attribution(workspace_database::WorkspaceWriter& writer,
                                                           const pipeline::ProcessingJob& job,
                                                           const SpeakerCommitInput& in,
                                                           const core::Clock& clock = core::real_clock());

}  // namespace processing
