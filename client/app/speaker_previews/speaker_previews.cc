/*
 * Builds the preview response for one recording and clears away abandoned temporary audio. A
 * request loads the memo, picks turns or spans, settles on audio whose hash matches or makes a
 * temporary copy, takes the plan from the cache or computes it, and cuts the clips. Just before
 * answering it takes the writer lock again and compares the memo and file identities with those
 * noted at the start; only then is a new plan stored and success journalled. Slow work such as
 * normalising and cutting runs between the locked sections.
 */
#include "speaker_previews/speaker_previews.h"

#include "core/base64.h"
#include "core/digest.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "speaker_previews/listening_plan.h"
#include "speaker_previews/preview_plan.h"
#include "transcript_timing/media_hash.h"
#include "transcript_timing/validation_view.h"
#include "workspace/previews/source_checks.h"
#include "workspace_database/record_store.h"

namespace speaker_previews {

namespace {

namespace fs = std::filesystem;
using core::json::member;
using core::json::Value;

constexpr std::string_view kChanged = "Recording changed while preparing its preview. Reopen it.";
// build_speaker_previews names its copies with this prefix and sweep_preview_leftovers finds them
// by it, so both must keep using the same one.
constexpr std::string_view kTempPrefix = ".speaker-preview-";

// Removes the temporary copy when the request ends, whatever its outcome.
struct TempCopy {
  // Empty while the request uses normalized.wav, which must not be deleted.
  fs::path path;
  ~TempCopy() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The lock ends with this function; the caller works on its own copy of the memo, which may go out
// of date.
core::Result<Value> load(PreviewWorkspace& ws, std::string_view memo_id) {
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
  return workspace_database::load_record(guard.connection(), "memo", memo_id);
}

// Run on the first load and again under the final lock, so a recording deleted in between is
// refused too.
core::Status check_local(const Value& memo) {
  if (member(memo, "source_kind") != Value("local") || !member(memo, "deleted_at").is_null())
    return core::fail("Recording is not available locally");
  return {};
}

// The normalisation record wins over the hash noted by the asr provenance. With neither,
// normalized.wav cannot be matched and a temporary copy is made.
std::optional<std::string> expected_normalized_hash(const Value& memo) {
  if (const Value& v = member(member(memo, "audio_normalization"), "normalized_sha256"); v.is_string())
    return v.get<std::string>();
  if (const Value& v = member(member(member(memo, "provenance"), "asr"), "normalized_sha256"); v.is_string())
    return v.get<std::string>();
  return std::nullopt;
}

void journal(std::string_view memo_id, std::string_view operation_id, double seconds, size_t segments,
             bool regenerated) {
  runtime_journal::record("speaker-management", "sample_preview",
                          {{"memo_id", memo_id},
                           {"operation_id", operation_id},
                           {"stage", "read"},
                           {"outcome", "success"},
                           {"duration_seconds", seconds},
                           {"segment_count", segments},
                           {"regenerated", regenerated}});
}

}  // namespace

core::Result<Value> build_speaker_previews(PreviewWorkspace& ws, std::string_view memo_id,
                                           std::string_view operation_id) {
  Value memo = TRY(load(ws, memo_id));
  TRY(check_local(memo));
  const fs::path folder = ws.uploads / std::string(memo_id);
  // The identities of the folder, the source and the audio are kept to detect a replacement at the
  // end.
  const auto folder_id = TRY(workspace::check_import_directory(folder));
  const Value first_revision = member(memo, "revision"), first_updated = member(memo, "updated_at");
  const Value source_value = member(memo, "source_path");
  if (!source_value.is_string()) return core::fail("Recording source is missing");
  const fs::path source = source_value.get<std::string>();
  const auto source_id = TRY(workspace::check_recording_source(source, folder));
  const std::string source_sha = TRY(transcript_timing::cached_file_sha256(source));

  transcript_timing::timing_validation_view(memo);
  if (member(memo, "transcript_media_state") == Value("normalized-audio-changed"))
    return core::fail("Recording audio changed or is unavailable");

  const Value& diarization = member(member(memo, "provenance"), "speaker_diarization");
  Value turns;
  bool span_mode = false;
  // An array in raw_turns wins even when it is empty; the request then moves on to the spans, not
  // to turns.
  if (const Value& raw = member(diarization, "raw_turns"); raw.is_array()) turns = raw;
  else if (const Value& t = member(diarization, "turns"); t.is_array()) turns = t;
  if (turns.empty()) {
    const Value& spans = member(memo, "transcript_spans");
    if (spans.is_array() && member(memo, "transcript_spans_current") == Value(true)) {
      turns = spans;
      span_mode = true;
    } else {
      // Nothing to plan from is a success with no speakers, answered before any audio is opened or
      // normalised.
      journal(memo_id, operation_id, 0, 0, false);
      return Value{{"speakers", Value::object()}};
    }
  }

  const auto expected = expected_normalized_hash(memo);
  fs::path audio = folder / "normalized.wav";
  TempCopy temp;
  bool normalized_ok = false;
  // A failed check or hash is not an error here; it only leads to the temporary copy.
  if (expected && workspace::check_recording_source(audio, folder)) {
    auto hash = transcript_timing::cached_file_sha256(audio);
    normalized_ok = hash && *hash == *expected;
  }
  if (!normalized_ok) {
    // The copy lies in the recording's folder because the source check below is made against that
    // folder. The fresh UUID keeps parallel requests apart, and setting the path before
    // normalising lets TempCopy remove a half-written file as well.
    temp.path = folder / (std::string(kTempPrefix) + core::new_uuid_v4() + ".wav");
    TRY(ws.normalize(source, temp.path));
    audio = temp.path;
  }
  const auto audio_id = TRY(workspace::check_recording_source(audio, folder));
  auto reader = TRY(core::WavReader::open(audio));
  const core::WavFormat& format = reader.format();
  // cut_clip and the plan count in 16-bit mono samples at kRate without checking for it, so any
  // other format must stop here.
  if (format.channels != 1 || format.sample_rate != kRate || format.bits_per_sample != 16)
    return core::fail("Speaker previews require normalized 16 kHz mono PCM16 audio");
  const uint64_t n = reader.total_samples();

  const Value& local_map = member(diarization, "recording_local_map");
  // Everything that shapes the plan goes into the hash, the sample count and mode included. Any
  // further input to plan_listening_clips must be added, or an old plan would still match.
  const Value inputs = Value::array({"speaker-listening-v1", source_sha, expected ? Value(*expected) : Value(), n,
                                     span_mode, turns, local_map.is_null() ? Value() : local_map});
  const std::string revision = core::sha256_hex(core::json::canonical(inputs));
  // The column called revision holds this key per memo, while the hash is kept as the payload's
  // identity; a new plan therefore overwrites the memo's old row.
  const std::string row_key = "speaker-listening:" + std::string(memo_id);

  Plan plan;
  bool regenerated = true;
  {
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
    storage::Statement st =
        TRY(guard.connection().prepare_cached("SELECT payload FROM speaker_sample_previews WHERE revision=?1"));
    TRY(st.bind_text(1, row_key));
    if (TRY(st.step())) {
      // A payload that cannot be read or has another identity counts as a miss and is planned
      // again; a database error fails the request.
      if (auto cached = CachedPlan::from_json(st.text(0)); cached && cached->identity == revision) {
        plan = std::move(cached->speakers);
        regenerated = false;
      }
    }
  }
  if (regenerated) plan = plan_listening_clips(turns, n, span_mode, local_map);

  Value speakers = Value::object();
  std::vector<std::pair<double, size_t>> reported;
  for (const auto& [id, ranges] : plan) {
    const Clip clip = TRY(cut_clip(audio, ranges));
    // The duration includes the silent gaps.
    const double duration = static_cast<double>(clip.samples.size()) / kRate;
    const std::string bytes = wav_bytes(clip.samples);
    speakers[id] = Value{{"duration", duration},
                         {"peaks", clip_peaks(clip.samples)},
                         {"wav", core::encode_base64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})}};
    // Journalled only after the final check, so a refused request leaves no success entry.
    reported.emplace_back(duration, clip.segment_count);
  }

  {
    // One lock covers both the comparison and the insert, so no other holder of the writer lock
    // can change the memo between them.
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
    storage::Connection& conn = guard.connection();
    const Value again = TRY(workspace_database::load_record(conn, "memo", memo_id));
    TRY(check_local(again));
    if (member(again, "revision") != first_revision || member(again, "updated_at") != first_updated ||
        member(again, "source_path") != source_value)
      return core::fail(std::string(kChanged));
    if (TRY(workspace::check_import_directory(folder)) != folder_id ||
        TRY(workspace::check_recording_source(source, folder)) != source_id ||
        TRY(workspace::check_recording_source(audio, folder)) != audio_id)
      return core::fail(std::string(kChanged));
    if (regenerated) {
      CachedPlan payload{revision, plan};
      storage::Statement st = TRY(conn.prepare_cached(
          "INSERT INTO speaker_sample_previews(revision,payload) VALUES(?1,?2) "
          "ON CONFLICT(revision) DO UPDATE SET payload=excluded.payload"));
      TRY(st.bind_text(1, row_key));
      TRY(st.bind_text(2, payload.to_json()));
      TRY(st.execute());
    }
  }

  // Turns can exist and still give no clip, for instance when no solo stretch reaches 0.5 s; the
  // request is then journalled once with zeros.
  if (reported.empty()) journal(memo_id, operation_id, 0, 0, regenerated);
  for (const auto& [seconds, segments] : reported) journal(memo_id, operation_id, seconds, segments, regenerated);
  return Value{{"speakers", std::move(speakers)}};
}

// The names do not tell a running request's copy from an abandoned one, so this must run while no
// previews are being built. Errors are passed over and nothing is reported.
void sweep_preview_leftovers(const fs::path& uploads) {
  std::error_code ec;
  for (fs::directory_iterator memo(uploads, ec), end; !ec && memo != end; memo.increment(ec)) {
    // is_directory follows links, so links are ruled out separately to keep the sweep inside
    // uploads.
    if (!memo->is_directory(ec) || memo->is_symlink(ec)) continue;
    std::error_code inner;
    for (fs::directory_iterator file(memo->path(), inner), last; !inner && file != last; file.increment(inner)) {
      const std::string name = file->path().filename().string();
      if (name.starts_with(kTempPrefix) && name.ends_with(".wav") && file->is_regular_file(inner) &&
          !file->is_symlink(inner)) {
        // A separate error code, because inner would end the loop: one file that cannot be removed
        // does not keep the rest.
        std::error_code removed;
        fs::remove(file->path(), removed);
      }
    }
  }
}

}  // namespace speaker_previews
