/*
 * Builds the JSON of a live transcript segment and works out which provisional speaker it may
 * carry. The speaker is accepted only if the segment's own phrases, found by `source_id`, agree on
 * it and spell out the segment's text from start to end. Any doubt yields no speaker, which the
 * built segment shows as an empty name with the state "unresolved".
 */
#include "translation/live_segments.h"

#include <cmath>

#include "core/unicode.h"

namespace translation {

using core::json::member;
using core::json::Value;

namespace {

std::optional<double> finite_number(const Value& v) {
  auto n = core::json::as_number(v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = core::unicode::trim(text);
  // trim() drops both ends; keep the tail by measuring from the end of the text.
  if (trimmed.empty()) return {};
  // The subtraction needs trim() to return a view into the same buffer; a trimmed copy would make
  // the offset meaningless.
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

}  // namespace

std::optional<std::string> provisional_live_speaker(const Value& segment, const Value& live_state) {
  auto text = core::json::as_string(member(segment, "text"));
  auto start = finite_number(member(segment, "start"));
  auto end = finite_number(member(segment, "end"));
  // Written as a negated comparison, it refuses a segment of zero length as well as a reversed
  // one.
  if (!text || !start || !end || !(*start < *end)) return std::nullopt;

  const Value& phrases = member(member(live_state, "translation"), "segments");
  if (!phrases.is_array()) return std::nullopt;
  const Value& id = member(segment, "id");
  std::vector<const Value*> own;
  for (const auto& phrase : phrases) {
    if (member(phrase, "source_id") == id) own.push_back(&phrase);
  }
  if (own.empty()) return std::nullopt;

  // The first phrase sets the speaker that the loop below demands of the others; one phrase of B
  // among those of A leaves the segment without a speaker.
  auto speaker = core::json::as_string(member(*own.front(), "speaker"));
  if (!speaker || (*speaker != "A" && *speaker != "B")) return std::nullopt;

  std::string_view remaining = *text;
  for (const Value* phrase : own) {
    auto source_text = core::json::as_string(member(*phrase, "source_text"));
    if (!source_text || source_text->empty()) return std::nullopt;
    auto phrase_speaker = core::json::as_string(member(*phrase, "speaker"));
    if (!phrase_speaker || *phrase_speaker != *speaker) return std::nullopt;
    auto status = core::json::as_string(member(*phrase, "speaker_status"));
    if (!status || *status != "provisional") return std::nullopt;
    auto pending = core::json::as_string(member(*phrase, "pending_source_text"));
    // Pending text that is absent or not a string counts as nothing pending; equal text is
    // accepted as settled.
    if (pending && *pending != *source_text) return std::nullopt;
    remaining = trim_start(remaining);
    if (!remaining.starts_with(*source_text)) return std::nullopt;
    remaining.remove_prefix(source_text->size());
    auto phrase_start = finite_number(member(*phrase, "start"));
    auto phrase_end = finite_number(member(*phrase, "end"));
    if (!phrase_start || !phrase_end) return std::nullopt;
    // Touching the edges is allowed: in a segment from 2.0 to 5.0 a phrase from 3.5 to 5.0 passes
    // and one from 4.8 to 5.1 does not. Phrases are not compared with each other.
    if (!(*start <= *phrase_start && *phrase_start < *phrase_end && *phrase_end <= *end)) return std::nullopt;
  }
  if (!core::unicode::is_blank(remaining)) return std::nullopt;
  return std::string(*speaker);
}

Value segment_json(const Value& source, const LiveSegmentContext& context, uint64_t index, double start, double end) {
  // The speaker check uses the source's own times, not the `start` and `end` arguments, which are
  // only written out.
  std::string speaker = provisional_live_speaker(source, context.live_state).value_or("");
  Value out = Value::object();
  out["id"] = index;
  out["start"] = start;
  out["end"] = end;
  out["text"] = member(source, "text");
  out["edited"] = false;
  // Must come before `speaker` is moved into the object below, since the state depends on whether
  // it is empty.
  out["speaker_attribution"] = {
      {"state", speaker.empty() ? "unresolved" : "provisional"},
      {"method", "incremental-eres2net"},
      {"candidates", Value::array()},
  };
  out["speaker"] = std::move(speaker);
  out["timing"] = {
      {"granularity", "utterance"},
      {"quality", "unknown"},
      {"source", "live-asr"},
      {"method", std::string(context.timing_method)},
      {"version", context.timing_version},
  };
  return out;
}

}  // namespace translation
