#include "transcript_timing/spans.h"

#include <algorithm>

#include "transcript_timing/provenance.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/word_coverage.h"

namespace transcript_timing {

using core::json::member;

std::string_view span_reason_code(std::string_view status, std::string_view reason) {
  if (status == "validated") return "";
  if (status == "stale") return "source-correspondence-stale";
  if (status == "rejected") return "alignment-rejected";
  if (reason == "asr-segment-timing") return "asr-segment-timing";
  return "alignment-unavailable";
}

namespace {

size_t clamp_boundary(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && !is_char_boundary(text, offset)) --offset;
  return offset;
}

}  // namespace

Value build_transcript_span(const Value& memo, const Value& segment, const Value& provenance, size_t start_byte,
                            size_t end_byte, Value words, Value attribution, std::string_view status,
                            std::string_view reason) {
  const std::string version = text_or(member(provenance, "source_version"));
  const std::string source_id = segment_source_id(memo, version, segment);
  const std::string_view text = segment_text(segment);
  start_byte = clamp_boundary(text, start_byte);
  end_byte = std::max(start_byte, clamp_boundary(text, end_byte));
  const bool has_words = words.is_array() && !words.empty();
  const bool timed = status == "validated" && has_words;

  Value span = Value::object();
  span["id"] = "span:" + json_sha256(Value::array({source_id, start_byte, end_byte}));
  span["source_segment_id"] = member(segment, "id");
  span["text"] = std::string(text.substr(start_byte, end_byte - start_byte));
  span["start"] = timed ? member(words.front(), "start") : member(segment, "start");
  span["end"] = timed ? member(words.back(), "end") : member(segment, "end");
  const Value& speaker = member(attribution, "speaker");
  span["speaker"] = speaker.is_string() ? speaker : Value("");
  const Value& basis = member(attribution, "basis");
  if (basis.is_string())
    span["speaker_basis"] = basis;
  else if (text_is(member(attribution, "state"), "assigned"))
    span["speaker_basis"] = has_words ? "word-overlap" : "engine-segment-label";
  else
    span["speaker_basis"] = "unresolved";
  span["edited"] = member(segment, "edited");
  span["source_span"] = Value{{"source_id", source_id},
                              {"source_version", version},
                              {"position_unit", kPositionUnit},
                              {"start", start_byte},
                              {"end", end_byte}};
  const bool interval = segment_interval(segment).has_value();
  span["display_interval"] = Value{{"start", member(segment, "start")},
                                   {"end", member(segment, "end")},
                                   {"granularity", interval ? "utterance" : "none"}};
  const Value& alignment = member(provenance, "alignment");
  span["timing"] = Value{{"granularity", has_words ? "word" : interval ? "utterance" : "none"},
                         {"quality", status},
                         {"source", has_words ? "provider-words" : "asr-passage"},
                         {"method", member(alignment, "provider")},
                         {"version", json_sha256(alignment)},
                         {"source_version", version},
                         {"reason", reason},
                         {"reason_code", span_reason_code(status, reason)}};
  span["reading_turn_start"] = false;
  span["recognition"] = member(segment, "recognition");
  span["asr_source"] = member(segment, "asr_source");
  span["alignment_words"] = has_words ? std::move(words) : Value::array();
  span["speaker_attribution"] = std::move(attribution);
  return span;
}

}  // namespace transcript_timing
