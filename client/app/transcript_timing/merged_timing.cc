/*
 * Carries timing established for source memos over to the memo merged from them. One pass gives
 * each source a start offset and compares its samples with the merged audio at that place; the
 * vectors `offsets` and `verified`, indexed like `sources`, steer the later steps. Turns and words
 * of verified sources are shifted by their offset and handed to attribute_words_to_speakers, whose
 * result is written back into the memo. Order matters: the ASR block is set before the source
 * version is computed, and the old segments are read until the new ones replace them.
 */
#include "transcript_timing/merged_timing.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fs.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/pcm_wav.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/validation_view.h"
#include "transcript_timing/word_attribution.h"

namespace transcript_timing {

using core::json::member;

namespace {

// Also converts seconds to sample positions: an offset of 2.5 s is sample 40000.
constexpr uint32_t kRate = 16000;

// Replaces `target` with a copy of `from` through a temporary file beside it.
core::Status copy_over(const std::filesystem::path& from, const std::filesystem::path& target) {
  // The copy grows under a temporary name and is renamed at the end, so a failure before the
  // rename leaves `target` as it was and a reader does not meet a half-written file.
  core::fs::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::fail(std::strerror(errno));
  auto temp = TRY(core::fs::create_temp_for(target, core::fs::TempNaming::TmpPrefix, 0600));
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before data arrives; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // The text is taken before unlink, which may overwrite errno.
      const std::string err = std::strerror(errno);
      ::unlink(temp.path.c_str());
      return core::fail(err);
    }
    if (n == 0) break;
    if (auto w = core::fs::write_all(temp.fd.get(), std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      ::unlink(temp.path.c_str());
      return w;
    }
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. release() gives up the descriptor so that it is not closed twice; when fsync
  // fails, close is not reached and `temp` still owns it.
  if (::fsync(temp.fd.get()) != 0 || ::close(temp.fd.release()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(temp.path.c_str());
    return core::fail(err);
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(temp.path.c_str());
    return core::fail(err);
  }
  // Makes the rename itself durable. An error here is reported although `target` has already been
  // replaced.
  return core::fs::fsync_dir(target.parent_path());
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // True as well for two names of one file, such as a symbolic link. With `ec` a normalized.wav
  // that does not exist yet gives false instead of an exception, and the spelling decides:
  // a/./x.wav equals a/x.wav.
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// Whether the source's normalised audio sits unchanged at `offset` seconds inside the merged audio.
bool source_verified(const Value& source, double declared, double offset, const std::filesystem::path& normalized,
                     const WavFormat& merged_format, const std::filesystem::path& merged_audio) {
  if (!timing_receipt_current(source)) return false;
  auto hash = core::sha256_file_hex(normalized);
  // Ties the file on disk to the audio the receipt was made for; with another file the receipt's
  // times would describe other samples.
  if (!hash || !text_is(at_path(source, {"provenance", "transcript_timing", "audio_sha256"}), *hash)) return false;
  auto reader = PcmWavReader::open(normalized);
  if (!reader) return false;
  const WavFormat& f = reader->format();
  // Blocks are compared as 16-bit samples and positions count mono samples at kRate, so a
  // different layout cannot be matched.
  if (f.format_tag != merged_format.format_tag || f.bits_per_sample != 16 || f.channels != 1 || f.sample_rate != kRate)
    return false;
  const double expected = std::round(declared * kRate);
  // The length must match to the sample because the declared length also places the next source:
  // 1.5 s requires 24000 samples, and 23999 is rejected. A NaN or infinite length fails here too.
  if (!std::isfinite(expected) || expected < 0 || static_cast<double>(f.sample_count()) != expected) return false;
  auto merged = PcmWavReader::open(merged_audio);
  if (!merged) return false;
  const double start = std::round(offset * kRate);
  if (!std::isfinite(start) || start < 0) return false;
  // The source may end exactly at the last merged sample, but not beyond it.
  if (static_cast<uint64_t>(start) + f.sample_count() > merged->format().sample_count()) return false;
  if (!merged->seek_sample(static_cast<uint64_t>(start))) return false;
  std::vector<int16_t> a(1 << 15), b(1 << 15);
  uint64_t left = f.sample_count();
  while (left > 0) {
    auto got = reader->read(std::span(a.data(), static_cast<size_t>(std::min<uint64_t>(a.size(), left))));
    // No samples while some are still due means the source cannot be compared to its end, so it
    // stays unverified.
    if (!got || *got == 0) return false;
    size_t have = 0;
    // A read may return fewer samples than asked for. The merged side is filled up to the size of
    // the source's block, as the comparison would otherwise run into stale content of `b`.
    while (have < *got) {
      auto m = merged->read(std::span(b.data() + have, *got - have));
      if (!m || *m == 0) return false;
      have += *m;
    }
    if (std::memcmp(a.data(), b.data(), *got * sizeof(int16_t)) != 0) return false;
    left -= *got;
  }
  return true;
}

const Value& merge_key(const Value& segment) {
  const Value& k = member(segment, "merge_input_segment_id");
  return k.is_null() ? member(segment, "source_segment_id") : k;
}

// Rejects an index that is no unsigned number or is out of range, so callers can apply the result
// directly to `sources`, `offsets` and `verified`.
std::optional<size_t> source_index(const Value& segment, size_t count) {
  auto i = core::json::as_unsigned(member(segment, "source_index"));
  if (!i || *i >= count) return std::nullopt;
  return static_cast<size_t>(*i);
}

// Labels already carry their source prefix here, so "m0:A" and "m1:A" count as two speakers.
uint64_t distinct_labels(const std::vector<SpeakerTurn>& turns) {
  std::set<std::string> labels;
  for (const auto& t : turns) labels.insert(t.speaker);
  return labels.size();
}

}  // namespace

core::Status merged_recording_timing(Value& merged, std::span<const Value> sources, std::span<const double> durations,
                                     const std::filesystem::path& merged_audio) {
  const std::string h = TRY(core::sha256_file_hex(merged_audio));
  const std::filesystem::path normalized = merged_audio.parent_path() / "normalized.wav";
  if (!same_file(normalized, merged_audio)) TRY(copy_over(merged_audio, normalized));
  // One hash serves both fields because normalized.wav is a byte copy of the merged audio or the
  // same file.
  merged["audio_normalization"] =
      Value{{"contract", "normalized-audio-v1"}, {"source_media_sha256", h}, {"normalized_sha256", h}};

  auto reader = TRY(PcmWavReader::open(merged_audio));
  const WavFormat format = reader.format();
  if (format.channels != 1 || format.sample_rate != kRate || format.bits_per_sample != 16)
    return core::fail(std::string(kMergedFormatError));

  std::vector<double> offsets;
  std::vector<bool> verified;
  double running = 0;
  for (size_t j = 0; j < sources.size(); ++j) {
    // Pushed before the addition: lengths 10, 5.5 and 3 give offsets 0, 10 and 15.5. An unverified
    // source still advances `running`, so later sources are compared at their own place.
    offsets.push_back(running);
    // A missing duration counts as 0, so a source with samples then fails the length test and the
    // next offset does not move.
    const double declared = j < durations.size() ? durations[j] : 0.0;
    // The directory is not used here. Failing to get it ends the merge with an error, whereas a
    // source without a normalized path merely stays unverified.
    TRY(memo_data_dir());
    bool ok = false;
    if (auto path = normalized_audio_path(sources[j]))
      ok = source_verified(sources[j], declared, running, *path, format, merged_audio);
    verified.push_back(ok);
    running += declared;
  }

  Value asr_sources = Value::array();
  for (const auto& s : sources) asr_sources.push_back(asr_source_entry(s));
  merged["provenance"]["asr"] = Value{{"profile", "local"},
                                      {"model", "mixed-source-transcripts"},
                                      {"runtime", "verified-pcm-concatenation"},
                                      {"runtime_version", "pcm-offset-v1"},
                                      {"normalized_sha256", h},
                                      {"source_media_sha256", h},
                                      {"sources", std::move(asr_sources)}};
  // Computed once `merged` carries the ASR block above, and reused for the original segments and
  // the receipt.
  const std::string version = source_version(merged, h);

  std::vector<SpeakerTurn> turns;
  for (size_t j = 0; j < sources.size(); ++j) {
    if (!verified[j]) continue;
    const Value& list = at_path(sources[j], {"provenance", "speaker_diarization", "turns"});
    if (!list.is_array()) continue;
    for (const auto& t : list) {
      auto iv = segment_interval(t);
      const Value& speaker = member(t, "speaker");
      if (!iv || !speaker.is_string()) continue;
      // Source times become merged times, and the prefix keeps equal labels of different
      // recordings apart: "S1" at 2–4 s in source 1 with offset 10 becomes "m1:S1" at 12–14 s.
      turns.push_back({iv->first + offsets[j], iv->second + offsets[j],
                       fmt::format("m{}:{}", j, speaker.get_ref<const std::string&>())});
    }
  }

  WordValidationOutcome outcome;
  const Value& segments = segments_of(merged);
  for (const auto& seg : segments) {
    // Starts as stale and is replaced when validated words are found. One entry is pushed per
    // segment whatever happens, which keeps entries and segments aligned by position.
    SegmentWordValidation entry{Value::array(), "stale", std::string(kMergedStaleReason)};
    if (auto j = source_index(seg, sources.size()); j && verified[*j]) {
      const Value& key = merge_key(seg);
      for (const auto& src_seg : segments_of(sources[*j])) {
        if (!core::json::strict_equal(member(src_seg, "id"), key)) continue;
        if (auto words = validated_segment_words(sources[*j], src_seg, *j < durations.size() ? durations[*j] : 0.0)) {
          for (auto& w : *words) {
            // The words are timed from the start of their source, so both ends move by its offset;
            // a time that is not a number is left alone.
            if (auto s = core::json::as_number(member(w, "start"))) w["start"] = *s + offsets[*j];
            if (auto e = core::json::as_number(member(w, "end"))) w["end"] = *e + offsets[*j];
          }
          entry = {std::move(*words), "validated", ""};
        }
        // The first segment with the matching id decides, even when its words do not validate.
        break;
      }
    }
    outcome.entries.push_back(std::move(entry));
  }

  Value alignment_sources = Value::array();
  Value source_receipts = Value::array();
  bool local_merge = false;
  for (size_t j = 0; j < sources.size(); ++j) {
    alignment_sources.push_back(alignment_source_entry(sources[j], offsets[j], verified[j]));
    const Value& d = at_path(sources[j], {"provenance", "speaker_diarization"});
    source_receipts.push_back(d);
    // One source with the boolean true is enough; other truthy values do not count.
    if (member(d, "recording_local_merge") == Value(true)) local_merge = true;
  }
  const uint64_t speaker_count = distinct_labels(turns);
  Value turn_list = Value::array();
  for (const auto& t : turns) turn_list.push_back(Value{{"speaker", t.speaker}, {"start", t.start}, {"end", t.end}});
  Value diarization{{"backend", "verified-pcm-concatenation"},
                    {"model", "source-recording-acoustic-groups"},
                    {"policy", "exclusive-timeline-v3"},
                    {"turns", std::move(turn_list)},
                    {"recording_local_merge", local_merge},
                    {"source_receipts", std::move(source_receipts)},
                    {"speaker_count", speaker_count}};
  // A single unverified source makes the status "partial"; an empty source list counts as
  // verified.
  const bool all_verified = std::find(verified.begin(), verified.end(), false) == verified.end();
  Value originals = Value::array();
  for (const auto& seg : segments) originals.push_back(original_segment_entry(seg, merged, version));
  // The duration comes from the merged file's sample count, not from the declared lengths: 248000
  // samples give 15.5 s.
  outcome.provenance = Value{
      {"contract", kTimingContract},
      {"source_version", version},
      {"audio_sha256", h},
      {"source_media_sha256", h},
      {"text_sha256", transcript_text_sha256(segments)},
      {"duration_seconds", finite_or_null(static_cast<double>(format.sample_count()) / kRate)},
      {"asr", asr_summary(merged)},
      {"alignment", Value{{"provider", "verified-pcm-concatenation"},
                          {"version", "pcm-offset-v1"},
                          {"sources", std::move(alignment_sources)}}},
      {"position_unit", kPositionUnit},
      {"original_segments", std::move(originals)},
      {"validation", Value{{"policy", kValidationPolicy},
                           {"status", all_verified ? "validated" : "partial"},
                           {"human_accuracy", "unverified"}}}};

  AttributionResult result = attribute_words_to_speakers(merged, std::move(outcome), turns, diarization);

  for (auto& span : result.spans) {
    const Value& id = member(span, "source_segment_id");
    for (const auto& seg : segments) {
      if (!core::json::strict_equal(member(seg, "id"), id)) continue;
      // Unverified sources get an origin too, since it traces text rather than audio. Start and
      // end are copied from `source_span` unshifted, with the offset stored beside them.
      if (auto j = source_index(seg, sources.size())) {
        const Value& receipt = at_path(sources[*j], {"provenance", "transcript_timing"});
        span["origin_span"] = Value{{"memo_id", member(sources[*j], "id")},
                                    {"source_segment_id", merge_key(seg)},
                                    {"position_unit", kPositionUnit},
                                    {"start", at_path(span, {"source_span", "start"})},
                                    {"end", at_path(span, {"source_span", "end"})},
                                    {"offset_seconds", finite_or_null(offsets[*j])},
                                    {"source_version", member(receipt, "source_version")},
                                    {"parent_lineage", at_path(receipt, {"alignment", "sources"})}};
      }
      break;
    }
  }

  // `segments` is not read after this point, because the list it was taken from is replaced here.
  merged["segments"] = std::move(result.segments);
  merged["transcript_spans"] = std::move(result.spans);
  merged["provenance"]["transcript_timing"] = std::move(result.provenance);
  merged["provenance"]["speaker_diarization"] = diarization;
  Value state{{"state", "complete"},
              {"stage", "identifying_speakers"},
              {"resume_when_ready", true},
              {"speaker_count", speaker_count}};
  // Written after the fixed fields, so a summary entry with the same key wins.
  for (auto& [k, v] : result.summary.items()) state[k] = v;
  merged["speaker_diarization"] = std::move(state);

  Value identities = Value::object();
  for (size_t j = 0; j < sources.size(); ++j) {
    const Value& ids = member(sources[j], "speaker_identities");
    // Turns of unverified sources were left out above, so their identities would name speakers
    // absent from the merged turns.
    if (!verified[j] || !ids.is_object() || ids.empty()) continue;
    for (const auto& [key, value] : ids.items()) {
      // Must be built like the turn labels, or identities and turns would not match.
      const std::string name = fmt::format("m{}:{}", j, key);
      Value copy = value;
      // Assigning a key turns null into an object; other kinds of value cannot take keys and are
      // copied unchanged.
      if (copy.is_object() || copy.is_null()) {
        copy["localSpeaker"] = name;
        copy["local_speaker"] = name;
      }
      identities[name] = std::move(copy);
    }
  }
  merged["speaker_identities"] = std::move(identities);
  merged["diarization_revision"] = member(merged, "revision");
  return {};
}

}  // namespace transcript_timing
