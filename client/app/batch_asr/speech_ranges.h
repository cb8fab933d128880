#pragma once
// Speech ranges of the batch transcription: sample indices at 16 kHz, start inclusive, end
// exclusive.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace batch_asr {

inline constexpr double kRangeRate = 16000.0;

struct SpeechRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SpeechRange&) const = default;
};

// [{"start": seconds, "end": seconds}, ...] in order.
nlohmann::json speech_ranges_json(const std::vector<SpeechRange>& ranges);
// Each range cut to [window_start, window_end); empty results are left out.
std::vector<SpeechRange> clip_ranges_to_window(const std::vector<SpeechRange>& ranges, uint64_t window_start,
                                               uint64_t window_end);

}  // namespace batch_asr
