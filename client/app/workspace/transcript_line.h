#pragma once
// One line of the plain-text transcript.
#include <string>

#include "core/json.h"

namespace workspace {

// "[HH:MM:SS,mmm] text" from the segment's `start` (any number, else 0; negative counts as 0;
// rounded to the millisecond, halves away from zero; hours not wrapped) and its `text` ("" when
// not a string).
std::string transcript_line(const core::json::Value& segment);

}  // namespace workspace
