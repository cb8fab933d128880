#include "recording/translation_inputs.h"

#include <algorithm>

#include "core/unicode.h"

namespace recording {

using core::json::member;

std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         double duration,
                                                         const translation::LiveSegmentContext& context) {
  duration = std::max(duration, 0.0);
  std::vector<core::json::Value> out;
  for (const auto& segment : segments) {
    auto text = core::json::as_string(member(segment, "text"));
    if (!text || core::unicode::is_blank(*text)) continue;
    double start = core::json::as_number(member(segment, "start")).value_or(0);
    double end = core::json::as_number(member(segment, "end")).value_or(0);
    start = std::min(std::max(start, 0.0), duration);
    end = std::min(std::max(end, start), duration);
    out.push_back(translation::segment_json(segment, context, out.size(), start, end));
  }
  return out;
}

}  // namespace recording
