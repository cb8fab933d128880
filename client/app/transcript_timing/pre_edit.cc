/*
 * Rebuilds a memo with the segment texts its timing receipt recorded, and decides whether a stale
 * receipt may take back its earlier status. Segments are paired with the recorded originals by
 * position, then checked by id and times; one mismatch means there is no view at all. The
 * comparison fills one state per segment on several threads, and only afterwards is the memo
 * copied and changed, so the input memo stays as it was.
 */
#include "transcript_timing/pre_edit.h"

#include "transcript_timing/timing_lists.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/shares.h"

namespace transcript_timing {

namespace {

constexpr size_t kSegmentsPerCompareThread = 512;

}  // namespace

using core::json::member;
using core::json::strict_equal;

// The pointers lead into `history`, which must outlive them and stay unchanged while they are
// used.
std::vector<const Value*> history_entries_for_version(const Value& history, const Value& receipt) {
  std::vector<const Value*> out;
  if (!history.is_array()) return out;
  const Value& version = member(receipt, "source_version");
  for (const auto& entry : history)
    if (strict_equal(at_path(entry, {"receipt", "source_version"}), version)) out.push_back(&entry);
  return out;
}

// Every history entry of the receipt's source version must be a manual text change, and its
// receipt must equal the current one in all but the validation status. With "stale" now and
// "validated" in the first such entry, the result is "validated"; a single entry with another
// reason gives nothing.
std::optional<std::string> restorable_validation_status(const Value& memo) {
  const Value& r = at_path(memo, {"provenance", "transcript_timing"});
  const Value& history = member(memo, "transcript_timing_history");
  if (!history.is_array()) return std::nullopt;
  auto entries = history_entries_for_version(history, r);
  if (entries.empty()) return std::nullopt;
  const Value& current_status = at_path(r, {"validation", "status"});
  for (const Value* e : entries) {
    const Value& reason = member(*e, "reason");
    if (!text_is(reason, "manual-text-replacement") && !text_is(reason, "manual-text-edit")) return std::nullopt;
    Value receipt = member(*e, "receipt");
    if (!receipt.is_object()) return std::nullopt;
    Value& validation = receipt["validation"];
    // The current status is put into the copy so that the comparison below ignores that one
    // difference. A null validation becomes an object here.
    if (validation.is_object() || validation.is_null()) validation["status"] = current_status;
    if (!strict_equal(receipt, r)) return std::nullopt;
  }
  const Value& status = at_path(*entries.front(), {"receipt", "validation", "status"});
  if (text_is(status, "partial") || text_is(status, "validated")) return status.get<std::string>();
  return std::nullopt;
}

bool has_nested_spans(const Value& memo) {
  const Value& spans = member(memo, "transcript_spans");
  if (spans.is_array())
    for (const auto& s : spans)
      if (member(s, "aligned_spans").is_array()) return true;
  return false;
}

std::optional<PreEditView> pre_edit_timing_view(const Value& memo, const std::vector<SegmentMembers>* read,
                                                bool nested_unchecked) {
  const Value& r = at_path(memo, {"provenance", "transcript_timing"});
  if (!text_is(member(r, "contract"), kTimingContract)) return std::nullopt;
  const Value& originals = member(r, "original_segments");
  const Value& segments = segments_of(memo);
  // An added or removed segment would shift the pairing by position, so the counts must agree.
  if (!originals.is_array() || originals.size() != segments.size()) return std::nullopt;
  // Per segment: 0 the same text, 1 an edited one, 2 not the original's segment. A long
  // transcript is compared on a few threads, each writing its own entries.
  std::vector<char> state(segments.size(), 0);
  // Each thread writes separate chars; the packed bits of a vector<bool> could not be written this
  // way without a data race.
  in_shares(segments.size(), kSegmentsPerCompareThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const auto [rec_end, rec_id, rec_start, rec_text] =
          read_members<4>(originals[i], {"end", "original_id", "start", "text"});
      // The members read beforehand are used only when their count fits the segments; otherwise
      // each segment is read here.
      const SegmentMembers m = read && read->size() == segments.size() ? (*read)[i] : read_segment(segments[i]);
      const Value *seg_end = m.end, *seg_id = m.id, *seg_start = m.start, *seg_text = m.text;
      if (!strict_equal(*rec_id, *seg_id) || !strict_equal(*rec_start, *seg_start) ||
          !strict_equal(*rec_end, *seg_end) || !rec_text->is_string()) {
        state[i] = 2;
        // Ends this share only. The others may run on, but a single 2 already rules out the view.
        return;
      }
      state[i] = strict_equal(*rec_text, *seg_text) ? 0 : 1;
    }
  });
  std::vector<bool> edited;
  edited.reserve(segments.size());
  bool any_edited = false;
  for (const char c : state) {
    if (c == 2) return std::nullopt;
    edited.push_back(c == 1);
    any_edited = any_edited || c == 1;
  }
  const Value& spans = member(memo, "transcript_spans");
  const bool nested = !nested_unchecked && has_nested_spans(memo);
  std::optional<std::string> restore;
  if (text_is(at_path(r, {"validation", "status"}), "stale")) restore = restorable_validation_status(memo);
  // A view is made only if it would differ: a text was edited, spans are nested, or a status can
  // be restored.
  if (!any_edited && !nested && !restore) return std::nullopt;

  Value flat = Value::array();
  if (spans.is_array()) {
    const std::vector<Value> listed(spans.begin(), spans.end());
    for (Value& span : expand_aligned_spans(listed)) flat.push_back(std::move(span));
  }
  PreEditView view;
  view.memo = memo;
  Value& copy_segments = view.memo["segments"];
  // A memo without a segments array gets this far only when the receipt lists no originals either.
  if (!copy_segments.is_array()) copy_segments = Value::array();
  for (size_t i = 0; i < copy_segments.size(); ++i) {
    Value& seg = copy_segments[i];
    if (!seg.is_object() && !seg.is_null()) continue;
    seg["text"] = member(originals[i], "text");
    if (!edited[i]) continue;
    const Value& original_id = member(originals[i], "original_id");
    // The first span of the original segment decides: its recognition replaces the edited
    // segment's, and a missing one removes it. Without such a span the segment keeps what it has.
    for (const auto& s : flat) {
      if (!strict_equal(member(s, "source_segment_id"), original_id)) continue;
      const Value& recognition = member(s, "recognition");
      if (!recognition.is_null())
        seg["recognition"] = recognition;
      else
        seg.erase("recognition");
      break;
    }
  }
  // Moved only now, because the loop above still searches the flat spans.
  view.memo["transcript_spans"] = std::move(flat);
  if (restore) view.memo["provenance"]["transcript_timing"]["validation"]["status"] = *restore;
  view.edited = std::move(edited);
  view.restore = std::move(restore);
  return view;
}

}  // namespace transcript_timing
