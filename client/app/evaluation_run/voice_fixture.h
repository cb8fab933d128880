#pragma once
// The voice-enrolment check of a processed case: a speaker with at least 5 s of samples, an
// enrolment without the user's confirmation that must be refused, then the confirmed one.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace evaluation {

inline constexpr double kFixtureSampleSeconds = 5.0;
inline constexpr const char* kFixtureVoiceName = "Evaluation fixture voice";

// The recording's speaker route as the front end reaches it.
using SpeakerRoute = std::function<core::Result<core::json::Value>(
    std::string_view memo_id, std::string_view speaker, std::string_view action, std::string_view method,
    const core::json::Value& body)>;

core::Result<core::json::Value> run_voice_enrollment_fixture(const SpeakerRoute& route, std::string_view memo_id,
                                                             const core::json::Value& memo);

}  // namespace evaluation
