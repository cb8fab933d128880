#pragma once
// One window request to the speech server and the reading of its answer: the segments mapped back
// to the recording through the request's speech ranges, the recogniser-loop check over text rows,
// the word test and bounded copies of answers kept as evidence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_asr/speech_ranges.h"
#include "core/error.h"

namespace batch_asr {

inline constexpr uint64_t kEvidenceItemLimit = 262'144;
inline constexpr uint64_t kEvidenceBudget = 2'097'152;

struct WindowRequest {
  std::vector<SpeechRange> speech_ranges;  // in the order their audio was joined
  std::string call_id;
  std::optional<std::string> parent_call_id;
  std::string request_role;  // "primary", "loop_recovery", "recovery"
  uint64_t input_start = 0;
  uint64_t input_end = 0;
  uint64_t window_index = 0;
};

// The segments of an answer placed on the recording's time line, ids from `id_base` on.
core::Result<std::vector<nlohmann::json>> map_window_segments(const nlohmann::json& answer, const WindowRequest& request,
                                                              uint64_t id_base);

// A block of 2 to 4 text rows repeated at least six times with at least 72 characters in all.
std::optional<nlohmann::json> detect_row_loop(const nlohmann::json& answer);

// Whether any segment text holds a letter or digit.
bool has_lexical_output(const nlohmann::json& answer);

// The answer itself while it fits the item limit and the remaining budget (which it then uses up),
// else its digest and size only.
nlohmann::json bounded_evidence(const nlohmann::json& value, uint64_t& budget);

// {"start","end"} in seconds for each range.
nlohmann::json support_pieces(const std::vector<SpeechRange>& ranges);

// Rounds to the nearest integer, halves away from zero, as sample positions are.
uint64_t round_samples(double seconds_times_rate);

// The text of a number of seconds without decimals, exact halves to the even neighbour.
std::string whole_seconds(double seconds);

}  // namespace batch_asr
