#pragma once
// Text edits keep spans and speakers: the spans of an edited segment fold into one "stale" span
// that covers the new text, keeps the old spans inside it (`aligned_spans`) and keeps the
// speaker attribution when the old spans agreed on it.
#include <vector>

#include "core/json.h"

namespace transcript_timing {

using core::json::Value;

// `edited` holds one flag per segment of the memo, in segment order.
Value apply_text_edit_spans(const Value& memo, const std::vector<bool>& edited, const Value& spans);

// The workspace's commit of text edits: for each flagged segment copies `text`, `edited` and
// `recognition` (removed when the edited copy has none) from `edited_memo` into `target`, then
// carries the target's `transcript_spans` through the edits.
void apply_segment_text_edits(const Value& edited_memo, Value& target, const std::vector<bool>& edited);

}  // namespace transcript_timing
