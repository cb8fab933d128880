/*
 * Builds the JSON record of one piece of a segment: its text, times, speaker, words and an id
 * derived from its place in the source. The TranscriptSpanBuilder constructor works out what all
 * spans of a memo share, and each build call adds what belongs to the piece. The builder remembers
 * the last segment's source id, so pieces of one segment are best built in succession. Since build
 * changes that memory and the hashing state, a builder must not be used by two threads at once.
 */
#include "transcript_timing/spans.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/digest.h"

#include "transcript_timing/provenance.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/word_coverage.h"

namespace transcript_timing {

using core::json::member;

// Status is tested before reason: "rejected" with "asr-segment-timing" gives "alignment-rejected",
// and the reason counts only for a status not named here.
std::string_view span_reason_code(std::string_view status, std::string_view reason) {
  if (status == "validated") return "";
  if (status == "stale") return "source-correspondence-stale";
  if (status == "rejected") return "alignment-rejected";
  if (reason == "asr-segment-timing") return "asr-segment-timing";
  return "alignment-unavailable";
}

namespace {

// Moves back to the start of a character, so a cut never splits one: offset 1 in a two-byte
// character becomes 0. Offsets past the end become the length.
size_t clamp_boundary(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && !is_char_boundary(text, offset)) --offset;
  return offset;
}

}  // namespace

// Sets up a builder for a single span and so hashes the alignment on every call; for many spans of
// a memo, keep one builder.
Value build_transcript_span(const Value& memo, const Value& segment, const Value& provenance, size_t start_byte,
                            size_t end_byte, Value words, Value attribution, std::string_view status,
                            std::string_view reason) {
  return TranscriptSpanBuilder(memo, provenance)
      .build(segment, start_byte, end_byte, std::move(words), std::move(attribution), status, reason);
}

// source_ids_ is made from version_, and members are initialised in the order of their
// declaration, so version_ must stay declared before it.
TranscriptSpanBuilder::TranscriptSpanBuilder(const Value& memo, const Value& provenance)
    : version_(text_or(member(provenance, "source_version"))),
      method_(member(member(provenance, "alignment"), "provider")),
      alignment_version_(json_sha256(member(provenance, "alignment"))),
      source_ids_(memo, version_) {}

// Members are added in byte order of their names.
using core::json::append_in_order;

Value TranscriptSpanBuilder::build(const Value& segment, size_t start_byte, size_t end_byte, Value words,
                                   Value attribution, std::string_view status, std::string_view reason) {
  const auto [asr_source, edited, seg_end, seg_id, recognition, seg_start, text_v] = read_members<7>(
      segment, {"asr_source", "edited", "end", "id", "recognition", "start", "text"});
  // Without any_, a first segment whose id equals the initial last_id_ would be given a source id
  // that was never computed.
  if (!any_ || !core::json::strict_equal(last_id_, *seg_id)) {
    last_id_ = *seg_id;
    last_source_id_ = source_ids_.of(*seg_id);
    any_ = true;
  }
  const std::string& source_id = last_source_id_;
  const std::string_view text =
      text_v->is_string() ? std::string_view(text_v->get_ref<const std::string&>()) : std::string_view();
  start_byte = clamp_boundary(text, start_byte);
  // An end before the start gives an empty piece at the start, which keeps the length passed to
  // substr from wrapping around.
  end_byte = std::max(start_byte, clamp_boundary(text, end_byte));
  const bool has_words = words.is_array() && !words.empty();
  // Word times are used only for a validated span; with any other status the span takes the
  // segment's times even if words are present.
  const bool timed = status == "validated" && has_words;
  const bool interval = interval_of(*seg_start, *seg_end).has_value();

  // The canonical text of [source id, start byte, end byte].
  std::string id_text = "[";
  // The id depends on the source id and the clamped byte range alone, so new words or another
  // speaker leave it unchanged. The hashed text looks like ["abc",0,42].
  core::json::append_quoted(id_text, source_id);
  id_text += fmt::format(",{},{}]", start_byte, end_byte);

  const auto [speaker, basis, state] = read_members<3>(attribution, {"speaker", "basis", "state"});
  // A basis given by the attribution wins. Otherwise an assigned speaker is put down to the words
  // if there are any and to the engine's label if not.
  Value speaker_basis;
  if (basis->is_string())
    speaker_basis = *basis;
  else if (text_is(*state, "assigned"))
    speaker_basis = has_words ? "word-overlap" : "engine-segment-label";
  else
    speaker_basis = "unresolved";
  Value span_speaker = speaker->is_string() ? *speaker : Value("");
  // Times and speaker are copied out here because `words` and `attribution` are moved into the
  // span further down, after which these pointers and references must not be read.
  Value span_start = timed ? member(words.front(), "start") : *seg_start;
  Value span_end = timed ? member(words.back(), "end") : *seg_end;

  Value source_span(Value::value_t::object);
  {
    auto& o = source_span.get_ref<Value::object_t&>();
    append_in_order(o, "end", end_byte);
    append_in_order(o, "position_unit", kPositionUnit);
    append_in_order(o, "source_id", source_id);
    append_in_order(o, "source_version", version_);
    append_in_order(o, "start", start_byte);
  }
  Value display(Value::value_t::object);
  {
    // Always the whole segment's times, even when the span itself has narrower word times.
    auto& o = display.get_ref<Value::object_t&>();
    append_in_order(o, "end", *seg_end);
    append_in_order(o, "granularity", interval ? "utterance" : "none");
    append_in_order(o, "start", *seg_start);
  }
  Value timing(Value::value_t::object);
  {
    auto& o = timing.get_ref<Value::object_t&>();
    // Says whether words are present, not whether they were accepted; that is told by `quality`.
    append_in_order(o, "granularity", has_words ? "word" : interval ? "utterance" : "none");
    append_in_order(o, "method", method_);
    append_in_order(o, "quality", status);
    append_in_order(o, "reason", reason);
    append_in_order(o, "reason_code", span_reason_code(status, reason));
    append_in_order(o, "source", has_words ? "provider-words" : "asr-passage");
    append_in_order(o, "source_version", version_);
    append_in_order(o, "version", alignment_version_);
  }

  Value span(Value::value_t::object);
  auto& o = span.get_ref<Value::object_t&>();
  // Without words the member is an empty array, never missing.
  append_in_order(o, "alignment_words", has_words ? std::move(words) : Value::array());
  append_in_order(o, "asr_source", *asr_source);
  append_in_order(o, "display_interval", std::move(display));
  append_in_order(o, "edited", *edited);
  append_in_order(o, "end", std::move(span_end));
  span_ids_.update(id_text);
  append_in_order(o, "id", "span:" + span_ids_.finish_hex());
  append_in_order(o, "reading_turn_start", false);
  append_in_order(o, "recognition", *recognition);
  append_in_order(o, "source_segment_id", *seg_id);
  append_in_order(o, "source_span", std::move(source_span));
  append_in_order(o, "speaker", std::move(span_speaker));
  append_in_order(o, "speaker_attribution", std::move(attribution));
  append_in_order(o, "speaker_basis", std::move(speaker_basis));
  append_in_order(o, "start", std::move(span_start));
  // Copied into a string of its own, since `text` is only a view into the segment.
  append_in_order(o, "text", std::string(text.substr(start_byte, end_byte - start_byte)));
  append_in_order(o, "timing", std::move(timing));
  return span;
}

}  // namespace transcript_timing
