/*
 * Converts sample ranges to seconds for JSON and cuts them to a window, building new containers
 * and leaving the input as it was.
 */
#include "batch_asr/speech_ranges.h"

#include <algorithm>

namespace batch_asr {

nlohmann::json speech_ranges_json(const std::vector<SpeechRange>& ranges) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : ranges)
    out.push_back({{"start", static_cast<double>(r.start) / kRangeRate}, {"end", static_cast<double>(r.end) / kRangeRate}});
  return out;
}

std::vector<SpeechRange> clip_ranges_to_window(const std::vector<SpeechRange>& ranges, uint64_t window_start,
                                               uint64_t window_end) {
  std::vector<SpeechRange> out;
  for (const auto& r : ranges) {
    const uint64_t s = std::max(r.start, window_start);
    const uint64_t e = std::min(r.end, window_end);
    // Strict, so a range that only touches the window is dropped: {5, 10} against [10, 20) gives s
    // = 10 and e = 10.
    if (s < e) out.push_back({s, e});
  }
  return out;
}

}  // namespace batch_asr
