/*
 * Decides whether a cloud transcript may become the transcript of a recording, and later whether
 * its timing still holds. verify_cloud_coverage runs its checks first and then writes the rows
 * with a provenance record; verify_live_result passes its refusal on as text. cloud_timing_spans
 * compares the stored recording with that record and, if it still agrees, builds the spans through
 * bind_cloud_spans. The two sides meet in the transcript_timing entry, so its fields and the way
 * the rows are hashed must change on both together.
 */
#include "cloud_speech/timing.h"

#include <cmath>
#include <set>

#include "cloud_asr/cloud_timing.h"
#include "core/digest.h"
#include "core/wav_reader.h"
#include "transcript_timing/media_hash.h"
#include "transcript_timing/word_coverage.h"

namespace cloud_asr {

using core::json::member;

namespace {

// Adds the version to an object already under the key and keeps its other fields; anything else
// there is replaced by a new object. The span itself must be an object, which bind_cloud_spans has
// checked.
void stamp_source_version(Value& span, const char* key, const Value& version) {
  Value& slot = span[key];
  if (!slot.is_object()) slot = Value::object();
  slot["source_version"] = version;
}

bool coverage_holds(double processed, double submitted) {
  return std::fabs(processed - submitted) <= kCoverageToleranceSeconds && submitted > 0 &&
         submitted <= kMaxCloudAudioSeconds;
}

}  // namespace

// Yields one span for each segment in the same order. Input that is not an array gives an empty
// array, and a segment that is not an object is passed through unstamped.
Value bind_cloud_spans(const Value& segments, const Value& timing_provenance) {
  Value spans = Value::array();
  if (!segments.is_array()) return spans;
  const Value& rows = member(timing_provenance, "rows_sha256");
  // Without a digest in the provenance the versions become null. cloud_timing_spans refuses such a
  // record before it calls this.
  const std::string digest = rows.is_string() ? rows.get<std::string>() : "";
  const Value version = rows.is_string() ? rows : Value(nullptr);
  for (const Value& segment : segments) {
    Value span = segment;
    if (!span.is_object()) {
      spans.push_back(std::move(span));
      continue;
    }
    const Value id = member(segment, "id");
    span["source_segment_id"] = id;
    // The digest in the id gives the spans new ids whenever the rows change. Writing the segment
    // id as JSON keeps the number 7 and the string "7" apart.
    span["id"] = "cloud-span:" + digest + ":" + core::json::write_compact(id);
    const Value& text = member(segment, "text");
    // The span covers the whole text, counted in bytes and not in characters: "né" ends at 3. A
    // missing text ends at 0.
    span["source_span"] = Value{{"source_id", id},
                                {"source_version", version},
                                {"position_unit", "utf8-byte"},
                                {"start", 0},
                                {"end", text.is_string() ? text.get_ref<const std::string&>().size() : 0}};
    stamp_source_version(span, "timing", version);
    stamp_source_version(span, "speaker_attribution", version);
    spans.push_back(std::move(span));
  }
  return spans;
}

// Applies the same limits as verify_cloud_coverage for a caller that has only the two durations.
core::Status check_live_coverage(double processed_seconds, double submitted_seconds) {
  if (!coverage_holds(processed_seconds, submitted_seconds)) return core::fail(std::string(kCoverageNotProven));
  return {};
}

core::Result<std::string> captured_pcm_sha256(const std::string& path) {
  auto reader = core::WavReader::open(path);
  if (!reader) return core::fail("Captured audio unavailable");
  const core::WavFormat& f = reader->format();
  // Tag 1 is plain PCM and 0xFFFE the extensible WAV header. Other formats are refused, not
  // converted, because converted samples would give a different digest.
  if (f.channels != 1 || f.sample_rate != 48000 || f.bits_per_sample != 16 || (f.format_tag != 1 && f.format_tag != 0xFFFE))
    return core::fail("Captured audio format changed");
  core::Sha256 sha;
  std::string bytes;
  for (;;) {
    auto chunk = reader->read_i16(48000);
    if (!chunk) return core::fail("Captured audio could not be verified");
    // An empty chunk is the end of the audio. A read error has already returned above, so a partly
    // read file yields no digest.
    if (chunk->empty()) break;
    // Resized for each chunk, or a shorter last one would be hashed together with bytes of the
    // chunk before it.
    bytes.resize(chunk->size() * 2);
    for (size_t i = 0; i < chunk->size(); ++i) {
      // Splitting the unsigned value fixes the byte order whatever the host uses: -2 becomes
      // 0xFFFE and is hashed as FE, then FF.
      const auto v = static_cast<uint16_t>((*chunk)[i]);
      bytes[2 * i] = static_cast<char>(v & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    sha.update(std::string_view(bytes));
  }
  return sha.finish_hex();
}

// The checks all come before the first write to the memo, and that order is what leaves it
// untouched on failure. A new check belongs above the assignments.
core::Status verify_cloud_coverage(Value& memo, const Value& result, std::string_view source_media_sha256,
                                   double submitted_seconds) {
  if (!core::json::is_true(member(result, "complete")))
    return core::fail("Cloud audio is incomplete; existing results were preserved");
  const Value& coverage = member(result, "coverage");
  const Value& processed = member(coverage, "processed_seconds");
  if (!processed.is_number()) return core::fail("Cloud audio coverage is missing");
  if (!coverage_holds(processed.get<double>(), submitted_seconds)) return core::fail(std::string(kCoverageNotProven));
  const Value& segments = member(result, "segments");
  if (!segments.is_array()) return core::fail("Cloud audio rows missing");
  // One segment whose words do not fit refuses the whole result. An empty list passes, as a
  // recording may hold no speech.
  for (const Value& segment : segments) {
    const Value& words = member(segment, "alignment_words");
    if (!words.is_array()) return core::fail("Cloud word metadata missing");
    if (!transcript_timing::words_cover_text(segment, words, submitted_seconds))
      return core::fail("Cloud word/source correspondence failed validation");
  }
  // Compared only when the coverage carries a digest of the streamed samples; the saved file is
  // then read in full and hashed.
  const Value& pcm = member(coverage, "pcm_sha256");
  if (pcm.is_string()) {
    const Value& source = member(memo, "source_path");
    if (!source.is_string()) return core::fail("Captured audio missing");
    const std::string captured = TRY(captured_pcm_sha256(source.get<std::string>()));
    if (captured != pcm.get_ref<const std::string&>()) return core::fail(std::string(kCapturedDiffers));
  }
  if (!memo.is_object()) return core::fail("Cloud audio rows missing");

  const Value& target = member(result, "target");
  const Value model = member(target, "model_id");
  // Counts distinct labels: segments marked A, B, A give 2, and segments without a label add
  // nothing.
  std::set<std::string> speakers;
  for (const Value& segment : segments)
    if (const Value& s = member(segment, "speaker"); s.is_string()) speakers.insert(s.get<std::string>());

  memo["segments"] = segments;
  memo["asr_complete"] = true;
  // Cursor and duration take the submitted length, not the processed one: 2.0 submitted and 1.97
  // processed are stored as 2.0.
  memo["asr_cursor"] = submitted_seconds;
  memo["transcript_draft"] = false;
  memo["duration"] = submitted_seconds;
  // Names and identities belong to the speaker labels of the replaced rows and would be attached
  // to the wrong voices in the new ones.
  memo["speaker_names"] = Value::object();
  memo["speaker_identities"] = Value::object();
  memo["diarization_revision"] = member(memo, "revision");
  // Accuracy stays "unverified" because the checks concern coverage and structure, not whether the
  // words are right.
  const Value diarization{{"state", segments.empty() ? "not_applicable" : "complete"},
                          {"source", "cloud-provider"},
                          {"model", model},
                          {"speaker_count", speakers.size()},
                          {"human_accuracy", "unverified"},
                          {"resume_when_ready", false}};
  memo["speaker_diarization"] = diarization;
  // Other provenance entries are kept; only the three written below are replaced.
  Value& provenance = memo["provenance"];
  if (!provenance.is_object()) provenance = Value::object();
  provenance["asr"] = Value{{"profile", "cloud"},
                            {"model", model},
                            {"runtime", "deepgram"},
                            {"runtime_version", "cloud-audio-v1"},
                            {"source_media_sha256", source_media_sha256},
                            {"normalized_sha256", member(result, "normalized_sha256")},
                            {"granularity", "word"},
                            {"cloud_run_id", member(result, "run_id")},
                            {"target", target},
                            {"coverage", coverage},
                            {"human_accuracy", "unverified"}};
  provenance["speaker_diarization"] = diarization;
  // cloud_timing_spans later reads the contract, status, digests and duration from here. The rows
  // digest is taken from the rows as stored in the memo.
  provenance["transcript_timing"] =
      Value{{"contract", "cloud-audio-v1"},
            {"source_media_sha256", source_media_sha256},
            {"rows_sha256", segment_rows_sha256(memo["segments"])},
            {"validation", Value{{"status", "validated"}, {"policy", "provider-word-structure-v1"}}},
            {"duration_seconds", submitted_seconds},
            {"human_accuracy", "unverified"}};
  // These are the plain segments; the stamped form comes from bind_cloud_spans when the spans are
  // asked for.
  memo["transcript_spans"] = segments;
  memo["status"] = "ready";
  memo["progress"] = 100;
  memo["step"] = "Transcript ready";
  memo["error"] = "";
  memo["warning"] = "";
  Value& auto_processing = memo["auto_processing"];
  if (!auto_processing.is_object()) auto_processing = Value::object();
  auto_processing["transcription"] = "complete";
  auto_processing["summary"] = "waiting-model";
  return {};
}

// The Result itself is not used for failure: the inner text is the refusal and an empty optional
// is success. A captured file that cannot be opened also ends up as text.
core::Result<std::optional<std::string>> verify_live_result(Value& memo, const Value& result,
                                                            std::string_view source_media_sha256,
                                                            double submitted_seconds) {
  auto committed = verify_cloud_coverage(memo, result, source_media_sha256, submitted_seconds);
  if (!committed) return std::optional<std::string>(committed.error().message);
  return std::optional<std::string>();
}

// The checks on stored values come first and the file digest after them, so a recording without
// this contract is dismissed without touching its audio.
std::optional<Value> cloud_timing_spans(const Value& memo) {
  const Value& contract = member(member(memo, "provenance"), "transcript_timing");
  if (!core::json::text_is(member(contract, "contract"), "cloud-audio-v1")) return std::nullopt;
  if (!core::json::text_is(member(member(contract, "validation"), "status"), "validated")) return std::nullopt;
  const Value& segments = member(memo, "segments");
  const Value& rows = member(contract, "rows_sha256");
  // A changed row no longer matches the stored digest, and that ends the validity of the timing.
  if (!segments.is_array() || !rows.is_string() || segment_rows_sha256(segments) != rows.get_ref<const std::string&>())
    return std::nullopt;
  const Value& source = member(memo, "source_path");
  if (!source.is_string()) return std::nullopt;
  std::optional<std::string> current;
  // A file that cannot be hashed leaves this empty, which does not equal a stored digest.
  if (auto digest = transcript_timing::cached_file_sha256(source.get<std::string>())) current = std::move(*digest);
  const Value& stored = member(contract, "source_media_sha256");
  const std::optional<std::string> expected =
      stored.is_string() ? std::optional<std::string>(stored.get<std::string>()) : std::nullopt;
  if (current != expected) return std::nullopt;
  const Value& duration = member(contract, "duration_seconds");
  if (!duration.is_number()) return std::nullopt;
  for (const Value& segment : segments) {
    const Value& words = member(segment, "alignment_words");
    if (!words.is_array() || !transcript_timing::words_cover_text(segment, words, duration.get<double>()))
      return std::nullopt;
  }
  return bind_cloud_spans(segments, contract);
}

void register_cloud_timing_check() { set_cloud_timing_check([](const Value& memo) { return cloud_timing_spans(memo); }); }

}  // namespace cloud_asr
