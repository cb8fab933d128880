#pragma once
// The voice sample preview of one recording speaker: the stretches where that speaker alone talks
// by the recording's speaker turns, half a second trimmed at each end and cut into pieces of at
// most 10 s (at least 2 s). Its revision fingerprints everything it was computed from, so an
// enrolment can prove the excerpts the user heard are still those of the recording. Previews are
// cached by revision; user-fixable conditions give an "unavailable" preview, not an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "speaker_enrollment/speaker_actions.h"
#include "storage/sqlite.h"

namespace speaker_enrollment {

using core::json::Value;

inline constexpr double kMinimumSampleSeconds = 5;
inline constexpr double kMaximumSampleSeconds = 30;

std::string sample_preview_revision(const Value& memo, std::string_view speaker, std::string_view audio_sha256);
core::Result<std::optional<Value>> load_sample_preview(storage::Connection& conn, std::string_view revision);
// `turns`: the recording's diarisation turns. Samples {id, start, end, duration} in time order.
core::Result<Value> find_clean_excerpts(std::string_view speaker, const Value& turns, const std::filesystem::path& wav);
// (start, end) of a turn or sample: numbers, start finite and >= 0, end finite and > start.
std::optional<std::pair<double, double>> turn_interval(const Value& turn);
Value unavailable_sample_preview(std::string_view reason);

// The "samples" action.
core::Result<Value> voice_sample_preview(SpeakerWorkspace& ws, std::string_view memo_id, std::string_view speaker);

}  // namespace speaker_enrollment
