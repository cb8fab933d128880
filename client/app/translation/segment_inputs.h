#pragma once
// The live segments a memo's stored transcript segments become for the translation views.
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/json.h"
#include "translation/live_segments.h"

namespace translation {

// One live segment per segment whose `text` is a non-blank string, numbered 0, 1, ... over the
// kept segments, with the segment's `start` and `end` as numbers (0 when not numbers).
std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         const LiveSegmentContext& context);

// The same with each kept segment's `start` and `end` passed through `times` first (a caller that
// knows the recording's length clamps them to it).
using SegmentTimes = std::function<std::pair<double, double>(double start, double end)>;
std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         const LiveSegmentContext& context,
                                                         const SegmentTimes& times);

}  // namespace translation
