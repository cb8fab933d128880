/*
 * Finds the best live transcript left by a recording session and writes it into the memo as a
 * provisional transcript. The draft travels as one JSON value: it is looked up, its segments are
 * converted to memo segments, and adoption stores both in the memo. The cloud stage then reads the
 * draft back from the memo's "recording" member, so it has to run after adoption. Nothing here
 * touches the database; the caller stores the memo.
 */
#include "recording/live_draft.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "cloud_speech/timing.h"
#include "core/owned_file.h"
#include "core/unicode.h"
#include "live_transcription/transcript.h"
#include "model_catalog/speech_models.h"
#include "recording/transcription/live_environment.h"
#include "recording/transcription/live_session.h"
#include "transcript_timing/media_hash.h"
#include "translation/live_segments.h"

namespace recording {

namespace fs = std::filesystem;
using core::json::member;

namespace {

// Only the recorder's own file beside the audio: a link, a FIFO or a second name is set aside unread.
std::optional<std::string> read_file(const fs::path& path) {
  auto text = core::fs::read_owned_file_or_set_aside(path, "live-draft", std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The draft as JSON: the live transcript's value form, its null and empty optional members left out.
Value draft_value(const LiveTranscriptCheckpoint& draft) { return transcription::live_metrics_json(draft); }

std::optional<Value> checkpoint_draft(const fs::path& folder, std::string_view memo_id) {
  // A file that does not read as a live transcript, its segments included, is no draft.
  auto checkpoint = live_transcription::read_live_transcript(folder / kLiveTranscriptFileName);
  if (!checkpoint) return std::nullopt;
  // The translation is an extra: if it is missing, does not parse or names another session, the
  // checkpoint is still used without it.
  if (auto translation = read_file(folder / kLiveTranslationFileName)) {
    auto parsed = core::json::parse(*translation);
    if (parsed && member(*parsed, "session_id") == Value(std::string(memo_id)))
      checkpoint->translation = std::move(*parsed);
  }
  // A checkpoint of another session is dropped whole, even if a translation was just attached to
  // it.
  if (checkpoint->session_id != memo_id) return std::nullopt;
  // Any other status means that the worker stopped before it could close the transcript, so the
  // draft is marked as interrupted and does not look as if it were still running.
  if (checkpoint->status != "error" && checkpoint->status != "finished") {
    checkpoint->status = "error";
    checkpoint->error = std::string(kInterruptedLiveText);
  }
  return draft_value(*checkpoint);
}

// Stands in when a cloud session left no usable transcript. It has no segments and is not
// complete, so apply_cloud_draft keeps its warning and returns before the coverage check, while
// the target remains in the memo.
Value substitute_cloud_draft(const Session& session) {
  const Value& model = member(session.cloud_audio_intent, "model_id");
  LiveTranscriptCheckpoint draft;
  draft.session_id = session.id;
  draft.model = model.is_string() ? model.get<std::string>() : std::string();
  draft.status = "error";
  draft.error = std::string(kInterruptedCloudText);
  draft.cloud = {{"complete", false},
                 {"pending", false},
                 {"segments", Value::array()},
                 {"target", session.cloud_audio_intent},
                 {"coverage", {{"interrupted", true}, {"submitted_seconds", 0}}}};
  return draft_value(draft);
}

struct Runtime {
  std::string_view name;
  Value version;
};

Runtime runtime_of(const Value& draft) {
  auto model = core::json::as_string(member(draft, "model")).value_or("");
  // Whisper models carry a null version; other models, and a draft without a model name, get the
  // Sherpa method and its version.
  if (model_catalog::is_whisper_model(model)) return {translation::kWhisperTimingMethod, Value()};
  return {translation::kSherpaTimingMethod, Value(std::string(translation::kSherpaTimingVersion))};
}

// Also turns NaN and infinity into the fallback, since neither could be clamped or stored as a
// sensible time.
double number_or(const Value& v, double fallback) {
  auto n = core::json::as_number(v);
  return n && std::isfinite(*n) ? *n : fallback;
}

// Replaces a missing or non-object member with an empty object, so the caller can assign below it.
// The reference points into the parent and must not outlive it.
Value& object_member(Value& parent, const char* key) {
  Value& slot = parent[key];
  if (!slot.is_object()) slot = Value::object();
  return slot;
}

}  // namespace

std::optional<Value> find_live_draft(const fs::path& audio_path, const Session& session,
                                     const std::optional<LiveTranscriptCheckpoint>& final_transcript) {
  // The order is one of trust: the worker's own result, then the file on disk, then the cloud
  // substitute. A final transcript of another session is passed over and the search goes on.
  if (final_transcript && final_transcript->session_id == session.id) return draft_value(*final_transcript);
  if (auto draft = checkpoint_draft(audio_path.parent_path(), session.id)) return draft;
  if (session.cloud_audio_intent.is_object()) return substitute_cloud_draft(session);
  return std::nullopt;
}

std::vector<Value> live_draft_segments(std::optional<double> duration, const Value& draft) {
  const Runtime runtime = runtime_of(draft);
  const translation::LiveSegmentContext context{draft, runtime.name, runtime.version};
  std::vector<Value> out;
  const Value& segments = member(draft, "segments");
  if (!segments.is_array()) return out;
  for (const Value& segment : segments) {
    auto text = core::json::as_string(member(segment, "text"));
    if (!text || core::unicode::is_blank(*text)) continue;
    if (!duration) {
      // out.size() numbers the segments that are kept, so blank ones leave no gap: if the second
      // of three is blank, the third gets index 1.
      out.push_back(translation::segment_json(segment, context, out.size(), number_or(member(segment, "start"), 0),
                                              number_or(member(segment, "end"), 0)));
      continue;
    }
    // Start is settled first, because end may not fall before it. With a duration of 10, a segment
    // from 12 to 15 becomes 10 to 10, and one from 4 to 2 becomes 4 to 4. An end that is not a
    // number takes the start.
    const double start = std::clamp(number_or(member(segment, "start"), 0), 0.0, *duration);
    const double end = std::min(std::max(number_or(member(segment, "end"), start), start), *duration);
    out.push_back(translation::segment_json(segment, context, out.size(), start, end));
  }
  return out;
}

Value segments_array(const std::vector<Value>& values) {
  Value out = Value::array();
  for (const Value& v : values) out.push_back(v);
  return out;
}

void adopt_live_draft(Value& memo, const Value& draft, const std::vector<Value>& converted, bool recovered) {
  const Value& cloud_segments = member(member(draft, "cloud"), "segments");
  // A cloud draft's own list goes in unconverted, even when it is empty; the converted segments
  // serve drafts without one.
  memo["segments"] = cloud_segments.is_array() ? cloud_segments : segments_array(converted);
  memo["transcript_draft"] = true;
  memo["asr_complete"] = false;
  const Runtime runtime = runtime_of(draft);
  object_member(memo, "provenance")["asr"] = {
      {"profile", "local"},         {"model", member(draft, "model")},
      {"runtime", runtime.name},    {"runtime_version", runtime.version},
      {"granularity", "utterance"}, {"draft", true},
  };
  for (Value& segment : memo["segments"]) {
    // A cloud draft may carry anything in its list; only objects can take timing.
    if (!segment.is_object()) continue;
    segment["timing"] = {{"granularity", "utterance"}, {"quality", "unknown"}, {"source", "live-asr"},
                         {"method", runtime.name},     {"version", runtime.version}};
    // A speaker name already in the draft is kept. The others are marked unresolved, with no
    // candidates.
    auto speaker = core::json::as_string(member(segment, "speaker"));
    if (!speaker || speaker->empty())
      segment["speaker_attribution"] = {
          {"state", "unresolved"}, {"reason", "draft-passage-timing"}, {"candidates", Value::array()}};
  }
  memo["asr_cursor"] = 0;
  object_member(memo, "recording")["live_transcript"] = draft;
  // A recovered memo keeps the warning that its caller has already set.
  if (!recovered) memo["warning"] = std::string(kLiveDraftWarning);
}

core::Status apply_cloud_draft(Value& memo, const fs::path& audio_path, double duration,
                               const CloudDraftChecks& checks) {
  // A copy, not a reference, because the memo it comes from is changed below.
  const Value cloud = member(member(member(memo, "recording"), "live_transcript"), "cloud");
  if (!cloud.is_object()) return {};
  Value& processing = object_member(memo, "auto_processing");
  // The cloud supplies the transcript, so local transcription is switched off and the summary
  // waits for that text.
  processing["transcription"] = "off";
  processing["summary"] = "waiting-transcript";
  object_member(memo, "provenance")["asr"] = {
      {"profile", "cloud"},
      {"draft", true},
      {"target", member(cloud, "target")},
      {"cloud_run_id", member(cloud, "run_id")},
  };
  memo["warning"] = std::string(kCloudDraftWarning);
  const Value& segments = member(cloud, "segments");
  memo["segments"] = segments.is_array() ? segments : Value::array();
  // Only the boolean true counts as complete. Anything else ends here without an error, leaving
  // the segments so far and the warning in the memo.
  if (member(cloud, "complete") != Value(true)) return {};
  // The recording is hashed so that coverage is checked against this very audio. A hash failure
  // fails the whole stage.
  const std::string sha = TRY(checks.audio_sha256 ? checks.audio_sha256(audio_path)
                                                  : transcript_timing::cached_file_sha256(audio_path));
  const Value result = cloud;  // the memo holds the cloud document the check reads
  auto problem = TRY(checks.verify_coverage ? checks.verify_coverage(memo, result, sha, duration)
                                            : cloud_asr::verify_live_result(memo, result, sha, duration));
  // No problem text means that coverage is proven. Otherwise the text replaces the general
  // warning, and the stored draft is set back to incomplete so that it no longer claims to be
  // whole.
  if (!problem) {
    memo["recording"]["cloud_live_complete"] = true;
  } else {
    memo["warning"] = *problem;
    memo["recording"]["live_transcript"]["cloud"]["complete"] = false;
  }
  return {};
}

}  // namespace recording
