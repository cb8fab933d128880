#pragma once
// The live segments of a recording's live transcript as the translation views take them.
#include <span>
#include <vector>

#include "core/json.h"
#include "translation/live_segments.h"

namespace recording {

// One live segment per segment with non-blank text, numbered over the kept segments. `segments`
// are the JSON forms of the live transcript's segments (`text`, `start`, `end`); times are clamped
// to the recording: start to [0, duration], end to [start, duration]. `duration` is not negative.
std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         double duration,
                                                         const translation::LiveSegmentContext& context);

}  // namespace recording
