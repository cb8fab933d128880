#pragma once
// Removes the unusable segments of one speech-server reply and counts them in the session's live
// diagnostics.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace recording::whisper_live {

// The live recogniser's own judgements of a segment, handed in by it.
struct SegmentJudge {
  std::function<bool(std::string_view text)> matches_blacklist;
  // "no_speech_low_confidence", "blacklist" or nothing.
  std::function<std::optional<std::string>(const nlohmann::json& segment)> discard_reason;
};

// Adds one to a counter of the diagnostics object: a non-negative integer grows by one, anything
// else becomes 1.
void add_one(nlohmann::json& diagnostics, std::string_view key);

// Every blacklisted text counts in "blacklist_hits"; every removed segment counts in
// "discarded_segments" and is journaled with its reason. The rest keep their order.
void drop_discarded_segments(std::vector<nlohmann::json>& segments, nlohmann::json& diagnostics, bool loop_anomaly,
                             std::string_view session_id, std::string_view call_id, const SegmentJudge& judge);

}  // namespace recording::whisper_live
