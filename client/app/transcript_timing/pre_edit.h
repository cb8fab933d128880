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

// `read`, when given, is read_segments of the memo's segments.
std::optional<PreEditView> pre_edit_timing_view(const Value& memo, const std::vector<SegmentMembers>* read = nullptr);
std::optional<std::string> restorable_validation_status(const Value& memo);
std::vector<const Value*> history_entries_for_version(const Value& history, const Value& receipt);

}  // namespace transcript_timing
