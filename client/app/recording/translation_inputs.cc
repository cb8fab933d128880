/*
 * Leaves the building of live segments to the translation module and supplies only the callback
 * that fits a start and end into the recording.
 */
#include "recording/translation_inputs.h"

#include <algorithm>

#include "translation/segment_inputs.h"

namespace recording {

std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         double duration,
                                                         const translation::LiveSegmentContext& context) {
  duration = std::max(duration, 0.0);
  return translation::translation_segment_input(segments, context, [duration](double start, double end) {
    start = std::min(std::max(start, 0.0), duration);
    // Works from the already clamped start: with duration 10, times 12 and 8 become 10 and 10.
    end = std::min(std::max(end, start), duration);
    return std::pair{start, end};
  });
}

}  // namespace recording
