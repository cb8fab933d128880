/*
 * Walks the segments and the spans side by side and replaces the run of spans belonging to each
 * edited segment with one new span built from the segment's present text. apply_segment_text_edits
 * first copies the edited fields into the target and then runs this walk on the target itself, so
 * the new spans see the text just copied. The walk relies on spans being grouped in segment order.
 */
#include "transcript_timing/text_edits.h"

#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::member;

namespace {

// Works on the non-empty range [from, to) and returns null when no attribution can be kept. A
// single span keeps its attribution whatever its state, even "multiple". Several spans need the
// first to be "assigned" and merge_word_attributions to find a common result.
Value kept_attribution(const Value& spans, size_t from, size_t to) {
  if (to - from == 1) return member(spans[from], "speaker_attribution");
  if (!text_is(at_path(spans[from], {"speaker_attribution", "state"}), "assigned")) return Value();
  std::vector<const Value*> run;
  for (size_t k = from; k < to; ++k) run.push_back(&member(spans[k], "speaker_attribution"));
  auto merged = merge_word_attributions(std::span<const Value* const>(run));
  return merged ? std::move(*merged) : Value();
}

// Needs from < to, since the first span of the run is read at once. It supplies the id, method and
// versions of the new span, while text and times come from the segment.
Value edited_span(const Value& segment, const Value& spans, size_t from, size_t to) {
  const Value& g1 = spans[from];
  Value kept = kept_attribution(spans, from, to);
  const bool has_kept = kept.is_object();
  const std::string text = text_or(member(segment, "text"));
  // The new text has no word times, so the span can claim at most the interval of the whole
  // segment.
  const char* granularity = segment_interval(segment) ? "utterance" : "none";
  Value span = Value::object();
  // Folding a folded span adds the suffix again: "x" becomes "x:edited" and then
  // "x:edited:edited".
  span["id"] = text_or(member(g1, "id"), "span") + ":edited";
  span["source_segment_id"] = member(segment, "id");
  span["text"] = text;
  span["start"] = member(segment, "start");
  span["end"] = member(segment, "end");
  span["speaker"] = has_kept ? Value(text_or(member(kept, "speaker"))) : Value("");
  // The basis stored with the kept attribution wins. The first span's own basis is a fallback for
  // attributions that carry none.
  if (!has_kept)
    span["speaker_basis"] = "unresolved";
  else if (member(kept, "basis").is_string())
    span["speaker_basis"] = member(kept, "basis");
  else
    span["speaker_basis"] = text_or(member(g1, "speaker_basis"), "unresolved");
  span["edited"] = true;
  // A copy of the first span's range, so its other members survive. Start and end are then set to
  // the whole new text in bytes: "Hello!" gives 0 to 6.
  Value source_span = member(g1, "source_span");
  if (!source_span.is_object()) source_span = Value::object();
  source_span["start"] = 0;
  source_span["end"] = text.size();
  span["source_span"] = std::move(source_span);
  span["display_interval"] = Value{{"start", member(segment, "start")}, {"end", member(segment, "end")},
                                   {"granularity", granularity}};
  const Value& timing = member(g1, "timing");
  span["timing"] = Value{{"granularity", granularity},
                         {"quality", "stale"},
                         {"source", "asr-passage"},
                         {"method", member(timing, "method")},
                         {"version", member(timing, "version")},
                         {"source_version", member(timing, "source_version")},
                         {"reason", "manual-text-edit"},
                         {"reason_code", "source-correspondence-stale"}};
  span["reading_turn_start"] = member(g1, "reading_turn_start");
  span["recognition"] = member(segment, "recognition");
  span["asr_source"] = member(segment, "asr_source");
  // The old words have offsets into the old text and would point at the wrong bytes here. They
  // remain in the former spans below.
  span["alignment_words"] = Value::array();
  // Moves `kept` away, so everything that reads it has to stand above this line. `has_kept` was
  // computed earlier and stays valid.
  span["speaker_attribution"] =
      has_kept ? std::move(kept)
               : Value{{"state", "stale"},
                       {"reason", "manual-text-edit"},
                       {"candidates", Value::array()},
                       {"source_version", at_path(g1, {"speaker_attribution", "source_version"})}};
  Value former = Value::array();
  for (size_t k = from; k < to; ++k) former.push_back(spans[k]);
  span["aligned_spans"] = std::move(former);
  return span;
}

}  // namespace

// With spans for s1, s2, s2 and flags {false, true}, the first span is copied and the other two
// fold into one, so two spans come out. Anything but an array in `spans` counts as no spans.
Value apply_text_edit_spans(const Value& memo, const std::vector<bool>& edited, const Value& spans) {
  Value out = Value::array();
  const size_t total = spans.is_array() ? spans.size() : 0;
  size_t cursor = 0;
  const Value& segments = segments_of(memo);
  for (size_t i = 0; i < segments.size(); ++i) {
    const Value& id = member(segments[i], "id");
    // Takes the run of neighbouring spans with this segment's id. A segment without spans takes
    // none and leaves the cursor in place. A span whose id matches no segment stops the cursor
    // there, and from that point on the spans reach the output unchanged.
    size_t end = cursor;
    while (end < total && core::json::strict_equal(member(spans[end], "source_segment_id"), id)) ++end;
    // Segments beyond the end of the flags count as not edited.
    const bool is_edited = i < edited.size() && edited[i];
    if (is_edited && end > cursor) {
      out.push_back(edited_span(segments[i], spans, cursor, end));
    } else {
      for (size_t k = cursor; k < end; ++k) out.push_back(spans[k]);
    }
    cursor = end;
  }
  // Spans left over after the last segment are kept, not dropped.
  for (size_t k = cursor; k < total; ++k) out.push_back(spans[k]);
  return out;
}

void apply_segment_text_edits(const Value& edited_memo, Value& target, const std::vector<bool>& edited) {
  if (!target.is_object()) return;
  const Value& source_segments = segments_of(edited_memo);
  auto it = target.find("segments");
  if (it != target.end() && it->is_array()) {
    // Segments are paired by position, not by id, so both memos must hold them in the same order.
    // The shortest of the three lists sets the limit.
    for (size_t i = 0; i < edited.size() && i < it->size() && i < source_segments.size(); ++i) {
      if (!edited[i]) continue;
      Value& seg = (*it)[i];
      const Value& from = source_segments[i];
      if (!seg.is_object()) continue;
      seg["text"] = member(from, "text");
      seg["edited"] = member(from, "edited");
      const Value& recognition = member(from, "recognition");
      if (recognition.is_null())
        seg.erase("recognition");
      else
        seg["recognition"] = recognition;
    }
  }
  const Value& spans = member(target, "transcript_spans");
  // Runs after the segments were updated, because the new spans read text and recognition from
  // `target`. The result is built apart and assigned afterwards, since `spans` may refer into
  // `target`. A target without spans ends up with an empty array.
  Value carried = apply_text_edit_spans(target, edited, spans.is_array() ? spans : Value::array());
  target["transcript_spans"] = std::move(carried);
}

}  // namespace transcript_timing
