#pragma once
// The memo as its timing was validated: rebuilt from the receipt's `original_segments` so that
// timing which the user's text edits have not invalidated can be checked again, and the
// validation status a "stale" receipt may take back from the timing history.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::Value;

struct PreEditView {
  Value memo;                           // the rebuilt copy
  std::vector<bool> edited;             // per segment: text differs from the recorded one
  std::optional<std::string> restore;   // "partial" or "validated"
};

// `read`, when given, is read_segments of the memo's segments. With `nested_unchecked` the spans
// are not looked at for `aligned_spans`: the caller finds those itself and asks again.
std::optional<PreEditView> pre_edit_timing_view(const Value& memo, const std::vector<SegmentMembers>* read = nullptr,
                                                bool nested_unchecked = false);
// Whether a span of the memo carries `aligned_spans` (an array), which a pre-edit view flattens.
bool has_nested_spans(const Value& memo);
std::optional<std::string> restorable_validation_status(const Value& memo);
std::vector<const Value*> history_entries_for_version(const Value& history, const Value& receipt);

}  // namespace transcript_timing
