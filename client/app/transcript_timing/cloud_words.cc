/*
 * Grades each segment's word timing and builds the receipt that records the result. Trust is
 * settled once for the whole memo, then validation_of applies it segment by segment, asking for
 * the memo's timed entries only when a trusted segment gets that far. Both public functions supply
 * those entries through a caching callback, so the costly status check runs at most once per call.
 */
#include "transcript_timing/cloud_words.h"

#include <functional>
#include <optional>

#include "cloud_asr/cloud_timing.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/validation_view.h"

namespace transcript_timing {

using core::json::member;

namespace {

SegmentWordValidation validation_of(const Value& segment, bool trusted, double duration,
                                    const std::function<const std::optional<Value>&()>& entries) {
  // These refusals come before trust is considered, so a flagged segment stays "unknown" even in a
  // trusted memo. A flag counts only when it is exactly true, and an absent summary_eligible does
  // not exclude the segment.
  const Value& src = member(segment, "asr_source");
  for (auto key : {"crosses_source_jump", "interval_fallback", "mapping_unavailable"})
    if (member(src, key) == Value(true)) return {Value::array(), "unknown", "asr-source-localization-unavailable"};
  const Value& eligible = at_path(segment, {"recognition", "summary_eligible"});
  if (eligible.is_boolean() && !eligible.get<bool>()) return {Value::array(), "unknown", "asr-output-unavailable"};
  // A trusted segment whose words do not validate falls through to the same "asr-segment-timing"
  // answer as an untrusted one.
  if (trusted)
    if (const auto& all = entries(); all)
      if (auto words = validated_segment_words_in(*all, segment, duration)) return {std::move(*words), "validated", ""};
  return {Value::array(), "unknown", "asr-segment-timing"};
}

}  // namespace

SegmentWordValidation segment_word_validation(const Value& segment, bool trusted, const Value& memo, double duration) {
  // The outer optional says whether the check has run and the inner one holds its answer, so a
  // negative answer is cached as well. The callback returns a reference into this local, which
  // must outlive validation_of.
  std::optional<std::optional<Value>> cached;
  return validation_of(segment, trusted, duration, [&]() -> const std::optional<Value>& {
    if (!cached) cached = timing_provenance_status(memo, true);
    return *cached;
  });
}

WordValidationOutcome validate_cloud_words(const Value& memo, std::string_view audio_sha256, double duration) {
  const Value& segments = segments_of(memo);
  bool trusted = false;
  // Trust comes from the cloud timing itself or, failing that, from an earlier receipt that names
  // the validated cloud words as its alignment and is still current.
  if (cloud_asr::validate_cloud_timing(memo))
    trusted = true;
  else if (text_is(at_path(memo, {"provenance", "asr", "profile"}), "cloud") &&
           text_is(at_path(memo, {"provenance", "transcript_timing", "alignment", "provider"}), "cloud-asr-validated-words"))
    trusted = timing_receipt_current(memo);
  // The alignment follows the memo's trust and not the segment results: a trusted memo keeps the
  // cloud provider even if some segments end up "unknown".
  const Value alignment = trusted ? Value{{"provider", "cloud-asr-validated-words"}, {"version", "cloud-audio-v1"}}
                                  : Value{{"provider", "asr-segments"}, {"version", "1"}};
  const std::string version = source_version(memo, audio_sha256);
  WordValidationOutcome out;
  uint64_t validated = 0;
  // The memo's timed entries are the same for every segment: check them once.
  std::optional<std::optional<Value>> cached;
  auto entries = [&]() -> const std::optional<Value>& {
    if (!cached) cached = timing_provenance_status(memo, true);
    return *cached;
  };
  for (const auto& seg : segments) {
    // One entry is added per segment in transcript order, refused ones included, so entries and
    // segments share their indexes.
    out.entries.push_back(validation_of(seg, trusted, duration, entries));
    if (out.entries.back().status == "validated") ++validated;
  }
  const uint64_t count = segments.size();
  // With three segments of which two validate, status is "partial" with validated_sources 2 and
  // source_count 3; an empty transcript compares 0 with 0 and is "validated". The receipt has no
  // attribution_version here, and timing_receipt_current compares one.
  out.provenance = Value{
      {"contract", kTimingContract},
      {"source_version", version},
      {"audio_sha256", std::string(audio_sha256)},
      {"source_media_sha256", expected_source_media_sha256(memo, audio_sha256)},
      {"text_sha256", transcript_text_sha256(segments)},
      {"duration_seconds", finite_or_null(duration)},
      {"asr", asr_summary(memo)},
      {"alignment", alignment},
      {"position_unit", kPositionUnit},
      {"original_segments", original_segment_records(segments, memo, version)},
      {"validation", Value{{"policy", kValidationPolicy},
                           {"status", validated == count ? "validated" : "partial"},
                           {"validated_sources", validated},
                           {"source_count", count},
                           {"human_accuracy", "unverified"}}}};
  return out;
}

}  // namespace transcript_timing
