/*
 * Finds stretches where one recording speaker talks alone and offers them as numbered voice
 * samples. voice_sample_preview journals the start and end of build_preview, which checks the
 * recording, models and audio, then answers from a stored preview or searches the diarization
 * turns. The search runs without the writer lock, so the audio digest and the revision are checked
 * again before the result is stored. Enrolment later loads that payload by its revision and takes
 * the excerpt times from it.
 */
#include "speaker_enrollment/sample_preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>

#include "core/digest.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "core/wav_reader.h"
#include "speaker_enrollment/recording_speakers.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment {

namespace {

using core::json::member;
constexpr double kRate = 16000;
constexpr size_t kMaxSamples = 100;

Value diarization_of(const Value& memo) { return member(member(memo, "provenance"), "speaker_diarization"); }

// One edge of a turn: delta is +1 where it starts and -1 where it ends, and `target` tells whether
// it belongs to the wanted speaker.
struct Event {
  double time;
  bool target;
  int delta;
};

// Cuts half a second from each end and splits the rest into pieces of at most 10 seconds, dropping
// a rest under 2. A stretch of 3-30 gives 3.5-13.5, 13.5-23.5 and 23.5-29.5; one of 0-12.5 gives
// 0.5-10.5 and loses the last 1.5 seconds.
void emit_stretch(double s, double t, Value& samples) {
  // Rounds inward to whole audio samples, so rounding never eats into the half-second margin.
  const double p = std::ceil((s + 0.5) * kRate) / kRate;
  const double q = std::floor((t - 0.5) * kRate) / kRate;
  double start = p;
  while (q - start >= 2 && samples.size() < kMaxSamples) {
    const double end = std::min(q, start + 10);
    // The array is shared by all stretches, so its size gives IDs that are unique within the
    // preview.
    samples.push_back(Value{{"id", "sample-" + std::to_string(samples.size())},
                            {"start", start},
                            {"end", end},
                            {"duration", end - start}});
    start = end;
  }
}

// The lock is held only for the read and is free again when this returns.
core::Result<Value> load_manageable(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker) {
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
  Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", memo_id));
  TRY(ensure_recording_manageable(memo, speaker));
  return memo;
}

// Obstacles the user can act on come back as an unavailable preview, not as an error. Those are
// not stored, and their empty revision is one that enrolment refuses.
core::Result<Value> build_preview(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker) {
  const Value memo = TRY(load_manageable(ws, memo_id, speaker));
  const Value diarization = diarization_of(memo);
  if (member(diarization, "recording_local_merge") == Value(true))
    return unavailable_sample_preview(
        "Voice enrollment is unavailable for merged recording speakers. Use an original unmerged recording.");
  const Value& turns = member(diarization, "turns");
  if (!turns.is_array()) return unavailable_sample_preview("speaker-preview-needs-identification");
  const std::filesystem::path wav = ws.uploads / std::string(memo_id) / "normalized.wav";
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the audio file is refused, as is a
  // missing file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(wav, ec)))
    return unavailable_sample_preview("The normalized source audio is unavailable for this recording");
  const bool usable = ws.embedding_model_usable ? TRY(ws.embedding_model_usable()) : false;
  if (!usable)
    return unavailable_sample_preview("Install and verify speaker diarization models in Settings to preview voice samples");
  const std::string hash = TRY(core::sha256_file_hex(wav));
  // The turns are times within one particular file, so they mean nothing for audio with another
  // digest.
  if (member(diarization, "audio_sha256") != Value(hash))
    return unavailable_sample_preview(
        "The saved source audio no longer matches this transcript; restore the original audio before enrolling");
  const std::string revision = sample_preview_revision(memo, speaker, hash);
  {
    auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
    if (auto cached = TRY(load_sample_preview(guard.connection(), revision))) return std::move(*cached);
  }

  Value samples = TRY(find_clean_excerpts(speaker, turns, wav));
  double total = 0;
  for (const Value& s : samples) total += s["duration"].get<double>();
  // With less than the enrolment minimum in total no selection could succeed, so none is offered.
  // The empty result is still stored, with sourceReady true and a reason.
  if (total < kMinimumSampleSeconds) samples = Value::array();
  const bool any = !samples.empty();
  Value preview{{"samples", std::move(samples)},
                {"revision", revision},
                {"minimumSeconds", kMinimumSampleSeconds},
                {"maximumSeconds", kMaximumSampleSeconds},
                {"sourceReady", true},
                {"reason", any ? Value() : Value("No clean excerpts are available for this speaker. Choose another recording.")}};

  if (TRY(core::sha256_file_hex(wav)) != hash)
    return core::fail("Source audio changed during preview; refresh the excerpts");
  auto guard = TRY(workspace_database::lock_writer_checked(ws.writer));
  storage::Connection& conn = guard.connection();
  // The lock was free during the search, so the recording may have been edited, trashed or put
  // back into processing.
  const Value again = TRY(workspace_database::load_record(conn, "memo", memo_id));
  TRY(ensure_recording_manageable(again, speaker));
  if (sample_preview_revision(again, speaker, hash) != revision)
    return core::fail("Transcript changed during preview; refresh the excerpts");
  // A parallel call may have stored the same preview first; the insert then passes over the
  // conflict instead of failing.
  storage::Statement st = TRY(conn.prepare_cached("INSERT OR IGNORE INTO speaker_sample_previews(revision,payload) VALUES(?1,?2)"));
  TRY(st.bind_text(1, revision));
  TRY(st.bind_text(2, core::json::write_compact(preview)));
  TRY(st.execute());
  return preview;
}

}  // namespace

// A change to any of these inputs, sample_policy included, gives another revision, and previews
// stored under the old one are no longer found. Enrolment must call this with the same speaker and
// digest to get the same value.
std::string sample_preview_revision(const Value& memo, std::string_view speaker, std::string_view audio_sha256) {
  const Value inputs{{"diarization", diarization_of(memo)},
                     {"memo", member(memo, "id")},
                     {"revision", member(memo, "revision")},
                     {"sample_policy", 3},
                     {"segments", member(memo, "segments")},
                     {"source_sha256", audio_sha256},
                     {"speaker", speaker}};
  return core::sha256_hex(core::json::canonical(inputs));
}

core::Result<std::optional<Value>> load_sample_preview(storage::Connection& conn, std::string_view revision) {
  storage::Statement st = TRY(conn.prepare_cached("SELECT payload FROM speaker_sample_previews WHERE revision=?1"));
  TRY(st.bind_text(1, revision));
  if (!TRY(st.step())) return std::optional<Value>();
  return std::optional<Value>(TRY(core::json::parse(st.text(0))));
}

// Accepts finite numbers with start at or above 0 and end after start; a turn of zero length is
// refused.
std::optional<std::pair<double, double>> turn_interval(const Value& turn) {
  const Value& s = member(turn, "start");
  const Value& e = member(turn, "end");
  if (!s.is_number() || !e.is_number()) return std::nullopt;
  const double start = s.get<double>(), end = e.get<double>();
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(end > start)) return std::nullopt;
  return std::make_pair(start, end);
}

Value unavailable_sample_preview(std::string_view reason) {
  return Value{{"samples", Value::array()},   {"revision", ""},      {"minimumSeconds", kMinimumSampleSeconds},
               {"maximumSeconds", kMaximumSampleSeconds}, {"sourceReady", false}, {"reason", reason}};
}

// Only the format and length of the audio are used here; "clean" is judged from the turns alone. A
// single malformed turn fails the whole search, since skipping it could hide another speaker's
// voice.
core::Result<Value> find_clean_excerpts(std::string_view speaker, const Value& turns, const std::filesystem::path& wav) {
  auto reader = TRY(core::WavReader::open(wav));
  const core::WavFormat& f = reader.format();
  if (f.sample_rate != 16000 || f.channels != 1 || f.bits_per_sample != 16)
    return core::fail("Enrollment requires normalized 16 kHz mono PCM16 audio");
  const double duration = static_cast<double>(reader.total_samples()) / kRate;

  std::vector<Event> events;
  if (turns.is_array())
    for (const Value& turn : turns) {
      const auto interval = turn_interval(turn);
      if (!interval) return core::fail("Invalid diarization interval");
      const Value& who = member(turn, "speaker");
      if (!who.is_string()) return core::fail("Invalid diarization speaker");
      const bool target = who.get_ref<const std::string&>() == speaker;
      // Times are cut to the audio length. In 60 seconds of audio, 58-63 becomes 58-60, while
      // 61-63 puts both edges at 60, where they cancel out.
      events.push_back({std::min(interval->first, duration), target, +1});
      events.push_back({std::min(interval->second, duration), target, -1});
    }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::strong_order(a.time, b.time) == std::strong_ordering::less;
  });

  Value samples = Value::array();
  int target = 0, others = 0;
  bool open = false;
  double opened_at = 0;
  // All edges at one time are applied before the state is judged. With target turns 0-10 and 10-20
  // and another speaker at 15-18, nothing breaks at 10; the stretches are 0-15 and 18-20, and the
  // second is too short to give a sample.
  for (size_t i = 0; i < events.size();) {
    const double t = events[i].time;
    for (; i < events.size() && std::strong_order(events[i].time, t) == std::strong_ordering::equal; ++i)
      (events[i].target ? target : others) += events[i].delta;
    // Overlapping turns of the target itself still count as speaking alone.
    if (target >= 1 && others == 0) {
      if (!open) opened_at = t;
      open = true;
    } else if (open) {
      if (samples.size() < kMaxSamples) emit_stretch(opened_at, t, samples);
      open = false;
    }
  }
  // No stretch is left open: each turn adds one start and one end, so the target count is back at
  // 0 after the last edge.
  return samples;
}

core::Result<Value> voice_sample_preview(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker) {
  const auto started = std::chrono::steady_clock::now();
  // Both journal records carry these fields, so the operation ID pairs the end with its beginning.
  const Value fields{{"stage", "voiceprint_sampling"}, {"memo_id", memo_id}, {"operation_id", core::new_uuid_v4()}};
  runtime_journal::record("chain", "stage_begin", fields);
  auto preview = build_preview(ws, memo_id, speaker);
  Value end = fields;
  end["elapsed_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!preview) {
    end["outcome"] = "failed";
    end["reason_code"] = "voiceprint_sampling_failed";
  } else {
    const Value& samples = member(*preview, "samples");
    double seconds = 0;
    size_t count = 0;
    if (samples.is_array())
      for (const Value& s : samples) {
        ++count;
        if (auto d = core::json::as_number(member(s, "duration"))) seconds += *d;
      }
    end["count"] = count;
    end["duration_seconds"] = seconds;
    // A preview without samples is "skipped", not "failed"; sourceReady then tells too little
    // speech from a source that could not be used.
    end["outcome"] = count > 0 ? "success" : "skipped";
    end["reason_code"] = count > 0 ? "success"
                         : member(*preview, "sourceReady") == Value(true) ? "insufficient_speech"
                                                                           : "source_unavailable";
  }
  runtime_journal::record("chain", "stage_end", std::move(end));
  return preview;
}

}  // namespace speaker_enrollment
