/*
 * Judges what a memo's stored timing is worth now and serves the views built on that judgement.
 * The decoration first tries to check the stored spans where they lie, then may fall back to a
 * check that returns a fresh span list; if no check succeeds, the segments are marked as
 * historical. The display and export readers run the provenance check themselves and do not rely
 * on the currency flag the decoration writes.
 */
#include "transcript_timing/validation_view.h"

#include <functional>

#include "cloud_asr/cloud_timing.h"
#include "shared/json_collections.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/shares.h"
#include "transcript_timing/word_coverage.h"

namespace transcript_timing {

using core::json::member;

namespace {

constexpr size_t kSegmentsPerReadThread = 512;

// An empty list gives false, so a segment with no entries is shown whole instead of being replaced
// by nothing.
bool all_validated_words(const std::vector<const Value*>& entries) {
  if (entries.empty()) return false;
  for (const Value* e : entries)
    if (!text_is(at_path(*e, {"timing", "quality"}), "validated") || !text_is(at_path(*e, {"timing", "granularity"}), "word"))
      return false;
  return true;
}

}  // namespace

void timing_validation_view(Value& memo) {
  if (!memo.is_object()) return;
  // A true result ends the work, so none of the marks below are written for such a memo.
  if (cloud_asr::cloud_timing_view(memo)) return;
  const auto media = normalized_audio_state(memo);
  // Wider than the "current" that the span checks ask for: a state other than "missing" or
  // "changed" still leaves playback available.
  const bool available = media.state != "missing" && media.state != "changed";
  bool current = false;
  const bool cloud = text_is(at_path(memo, {"provenance", "transcript_timing", "contract"}), kCloudContract);
  const Value& flag = member(memo, "transcript_spans_current");
  // Just an explicit false counts; an absent or non-boolean flag leaves the in-place check open.
  const bool marked_stale = flag.is_boolean() && !flag.get<bool>();
  bool in_place = false;
  std::vector<SegmentMembers> read;  // the segments, read once for the pre-edit view and the check
  // The object segments are marked as they are read: no check reads the mark, and a segment is
  // in the cache once for both.
  bool marked = false;
  if (media.state == "current" && !cloud && !marked_stale) {
    if (auto segments = memo.find("segments"); segments != memo.end() && segments->is_array()) {
      // Sized before the shares run, so that each index fills its own slot and the vector does not
      // grow under them.
      read.resize(segments->size());
      in_shares(segments->size(), kSegmentsPerReadThread, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          Value& seg = (*segments)[i];
          if (seg.is_object()) member_slot(seg, "playback_available") = available;
          read[i] = read_segment(seg);
        }
      });
      marked = true;
    }
    // Nested spans also make a pre-edit view; the check in place finds them as it reads the spans.
    in_place = !pre_edit_timing_view(memo, &read, /*nested_unchecked=*/true);
  }
  if (in_place) {
    // Without text edits to carry, the stored spans are checked and re-attributed where they lie,
    // and the segments take their attribution.
    bool nested = false;
    if (recheck_stored_spans_in_place(memo, true, &read, &nested))
      current = true;
    else if (nested || has_nested_spans(memo))  // a check that failed early may not have seen them
      in_place = false;
  }
  // Cloud-contract memos, memos marked stale and those with a pre-edit view or nested spans come
  // here. If the in-place check failed for another reason, `in_place` is still true, this step is
  // skipped and the memo ends as not current.
  if (!in_place && media.state == "current") {
    if (auto spans = timing_provenance_status(memo, true)) {
      if (auto view = pre_edit_timing_view(memo); view && view->restore)
        memo["provenance"]["transcript_timing"]["validation"]["status"] = *view->restore;
      // Must come before the next line, which moves the spans away.
      apply_span_attribution_to_segments(memo, *spans);
      memo["transcript_spans"] = std::move(*spans);
      current = true;
    }
  }
  // Written before the early return below, so a memo without segments still gets both marks.
  memo["transcript_spans_current"] = current;
  memo["transcript_media_state"] = media.state;
  auto it = memo.find("segments");
  if (it == memo.end() || !it->is_array() || it->empty()) return;
  const bool receipt = at_path(memo, {"provenance", "transcript_timing"}).is_object();
  // The media test comes first: a memo with a receipt whose media is missing gets
  // "source-media-unavailable", not the stale reason.
  const char* reason_code = !available ? "source-media-unavailable"
                            : receipt  ? "source-correspondence-stale"
                                       : "alignment-unavailable";
  for (size_t i = 0; i < it->size(); ++i) {
    Value& seg = (*it)[i];
    // A null element can become an object by having a member set; a string or number cannot, and
    // is left alone.
    if (!seg.is_object() && !seg.is_null()) continue;
    if (!marked || !seg.is_object()) member_slot(seg, "playback_available") = available;
    // With current spans the segments already carry their attribution, which the historical
    // markers below would overwrite.
    if (current) continue;
    seg["timing"] = Value{{"granularity", segment_interval(seg) ? "utterance" : "none"},
                          {"quality", receipt ? "stale" : "unknown"},
                          {"source", "historical-asr"},
                          {"method", "unknown"},
                          {"version", "unknown"},
                          {"reason_code", reason_code}};
    seg["speaker_attribution"] = Value{{"state", receipt ? "stale" : "unresolved"},
                                       {"reason", "historical-attribution-unverified"},
                                       {"candidates", Value::array()}};
  }
}

// Checks the whole memo on each call; a caller going through many segments should check once and
// use the form that takes the entries.
std::optional<Value> validated_segment_words(const Value& memo, const Value& segment, double audio_duration_seconds) {
  auto entries = timing_provenance_status(memo, true);
  if (!entries) return std::nullopt;
  return validated_segment_words_in(*entries, segment, audio_duration_seconds);
}

std::optional<Value> validated_segment_words_in(const Value& entries, const Value& segment, double audio_duration_seconds) {
  auto mine = timing_entries_for_segment(entries, segment);
  if (!all_validated_words(mine)) return std::nullopt;
  Value words(shared::merge_span_lists(mine));
  if (!words_cover_text(segment, words, audio_duration_seconds)) return std::nullopt;
  return words;
}

namespace {

// The display segments; with `timing_basis` a segment shown whole takes the timing of its only
// entry.
void each_display_segment(const Value& memo, bool timing_basis, const std::function<void(Value)>& emit) {
  const Value& segments = segments_of(memo);
  auto entries = timing_provenance_status(memo, true);
  if (!entries) {
    for (const auto& seg : segments) emit(seg);
    return;
  }
  // Indexed once, so that the loop does not scan all entries again for each segment.
  const SpanIndex index = index_spans_by_segment(*entries);
  for (const auto& seg : segments) {
    auto mine = index.for_id(member(seg, "id"));
    // Three validated entries give three display segments; if one of the three is not validated
    // word timing, the segment is shown whole.
    if (all_validated_words(mine)) {
      for (const Value* e : mine) emit(*e);
      continue;
    }
    Value shown = seg;
    if (timing_basis && mine.size() == 1 && shown.is_object() && member(*mine.front(), "timing").is_object())
      shown["timing"] = member(*mine.front(), "timing");
    emit(std::move(shown));
  }
}

}  // namespace

Value display_segments(const Value& memo) {
  Value out = Value::array();
  each_display_segment(memo, false, [&](Value v) { out.push_back(std::move(v)); });
  return out;
}

std::vector<Value> segment_timing_quality(const Value& memo) {
  std::vector<Value> out;
  if (!at_path(memo, {"provenance", "transcript_timing", "contract"}).is_string()) {
    const Value& segments = segments_of(memo);
    out.assign(segments.begin(), segments.end());
    return out;
  }
  each_display_segment(memo, true, [&](Value v) { out.push_back(std::move(v)); });
  return out;
}

void append_timing_history(Value& memo, std::string_view reason) {
  const bool receipt = at_path(memo, {"provenance", "transcript_timing"}).is_object();
  if (receipt && reason != "manual-text-replacement" && reason != "manual-text-edit") {
    Value history = member(memo, "transcript_timing_history");
    if (!history.is_array()) history = Value::array();
    // The receipt is copied before its status is set to "stale" below, so the history keeps the
    // status it had.
    history.push_back(Value{{"receipt", memo["provenance"]["transcript_timing"]},
                            {"spans", member(memo, "transcript_spans")},
                            {"reason", reason}});
    // The oldest records go first: three stored and one new make 4, and 4 - 3 = 1 is erased from
    // the front.
    if (history.size() > 3) history.erase(history.begin(), history.begin() + static_cast<long>(history.size() - 3));
    memo["transcript_timing_history"] = std::move(history);
    Value& validation = memo["provenance"]["transcript_timing"]["validation"];
    // Setting a key on a string or number would throw, so a value that is not an object is
    // replaced.
    if (!validation.is_object()) validation = Value::object();
    validation["status"] = "stale";
  }
  timing_validation_view(memo);
}

std::optional<std::pair<PreEditView, Value>> pre_edit_spans(const Value& memo) {
  const Value& flag = member(memo, "transcript_spans_current");
  if (flag.is_boolean() && !flag.get<bool>()) return std::nullopt;
  auto view = pre_edit_timing_view(memo);
  if (!view) return std::nullopt;
  // The check runs on the view's memo, not the caller's, and both are returned together so that
  // the spans match the view.
  auto spans = recheck_stored_spans(view->memo, true);
  if (!spans) return std::nullopt;
  return std::pair(std::move(*view), std::move(*spans));
}

}  // namespace transcript_timing
