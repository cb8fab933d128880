#pragma once
// The live transcript draft carried into the memo of a saved recording, in three stages that the
// save runs under the workspace writer lock:
//   1. find_live_draft: the worker's final live transcript for this memo, else the checkpoint file
//      "live-transcript.json" beside the audio (a cut-off one marked as an error), else a
//      substitute for an interrupted cloud session, else none; its segments converted;
//   2. adopt_live_draft: segments, draft flags, provenance and timing written into the memo;
//   3. apply_cloud_draft: a cloud draft switches automatic processing and is checked for coverage.
// Unreadable or foreign checkpoint files are no error: the save goes on without them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "recording/session_record.h"
#include "recording/state_documents.h"

namespace recording {

using core::json::Value;

inline constexpr std::string_view kInterruptedLiveText =
    "Live transcription was interrupted. Refine the transcript from the saved audio.";
inline constexpr std::string_view kInterruptedCloudText =
    "Cloud transcription was interrupted. Local audio was retained.";
inline constexpr std::string_view kLiveDraftWarning =
    "Live transcript draft. Start processing to refine it from the saved audio and identify speakers.";
inline constexpr std::string_view kCloudDraftWarning =
    "Cloud transcript is finalizing or incomplete. A retry requires an explicit audio upload choice.";

// The draft as JSON (the live transcript's value form), or nothing.
std::optional<Value> find_live_draft(const std::filesystem::path& audio_path, const Session& session,
                                     const std::optional<LiveTranscriptCheckpoint>& final_transcript);

// Memo segments of the draft's segments: blank ones dropped, times clamped into [0, duration].
// `duration` must be finite and not negative; without one the times stay as the draft gives them
// (0 when not numbers), so that they still equal the live segments a live translation refers to.
std::vector<Value> live_draft_segments(std::optional<double> duration, const Value& draft);

// A JSON array holding copies of the values.
Value segments_array(const std::vector<Value>& values);

void adopt_live_draft(Value& memo, const Value& draft, const std::vector<Value>& converted, bool recovered);

// What the cloud stage asks of its neighbours.
struct CloudDraftChecks {
  // transcript_timing::cached_file_sha256
  std::function<core::Result<std::string>(const std::filesystem::path&)> audio_sha256;
  // cloud_asr::verify_live_result (memo, cloud, audio hash, duration): commits a proven result into
  // the memo, or leaves it unchanged and gives the problem text. Unset: that function.
  std::function<core::Result<std::optional<std::string>>(Value& memo, const Value& cloud, std::string_view sha256,
                                                         double duration)>
      verify_coverage;
};

// Only when "recording"."live_transcript"."cloud" is an object; a hash or check failure fails.
core::Status apply_cloud_draft(Value& memo, const std::filesystem::path& audio_path, double duration,
                               const CloudDraftChecks& checks);

}  // namespace recording
