#pragma once
// The plain-text transcript of a recording, shared by the workspace's exports and the diagnostic
// reports.
#include <string>

#include "core/json.h"

namespace workspace {

// "[HH:MM:SS,mmm] text" from the segment's `start` (any number, else 0; negative counts as 0;
// rounded to the millisecond, halves away from zero; hours not wrapped) and its `text` ("" when
// not a string).
std::string transcript_line(const core::json::Value& segment);

// One `transcript_line` per element of the memo's `segments`, joined with newlines (none after the
// last); empty when `segments` is not an array.
std::string transcript_plain_text(const core::json::Value& memo);

}  // namespace workspace
