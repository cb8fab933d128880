#pragma once
// The live recogniser's verdict on one segment of a speech-server reply: segments the server itself
// doubts (high no-speech probability and low average log-probability) and sign-off or
// subtitle-credit phrases that the model produces over silence.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace recording::whisper_live {

inline constexpr std::string_view kNoSpeechLowConfidence = "no_speech_low_confidence";
inline constexpr std::string_view kBlacklist = "blacklist";

// Letters and digits only, each in its full Unicode lower case.
std::string normal_form(std::string_view text);
// The normal form equals a phrase's, or begins or ends with it.
bool matches_blacklist(std::string_view text);
// "no_speech_low_confidence", "blacklist" or nothing (the segment stays). Members that are
// missing or of another type take no part in their test.
std::optional<std::string> discard_reason(const nlohmann::json& segment);

}  // namespace recording::whisper_live
