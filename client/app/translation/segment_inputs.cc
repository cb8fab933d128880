/*
 * Filters stored segments down to those with non-blank text and rebuilds each as a live segment,
 * with the two-argument form handing over to the three-argument one with times left unchanged.
 */
#include "translation/segment_inputs.h"

#include "core/unicode.h"

namespace translation {

using core::json::member;

std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         const LiveSegmentContext& context) {
  return translation_segment_input(segments, context,
                                   [](double start, double end) { return std::pair{start, end}; });
}

std::vector<core::json::Value> translation_segment_input(std::span<const core::json::Value> segments,
                                                         const LiveSegmentContext& context,
                                                         const SegmentTimes& times) {
  std::vector<core::json::Value> out;
  for (const auto& segment : segments) {
    auto text = core::json::as_string(member(segment, "text"));
    if (!text || core::unicode::is_blank(*text)) continue;
    auto [start, end] = times(core::json::as_number(member(segment, "start")).value_or(0),
                              core::json::as_number(member(segment, "end")).value_or(0));
    // out.size() is read before the push, so numbers have no gaps: if the second of three segments
    // is blank, the others get 0 and 1.
    out.push_back(segment_json(segment, context, out.size(), start, end));
  }
  return out;
}

}  // namespace translation
