#pragma once
// Fences between a processing request and the memo it was made from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace pipeline {

// SHA-256 (hex) of the compact array of [id, text, start, end] per segment, missing members null;
// a non-array counts as empty.
std::string segments_fingerprint(const nlohmann::json& segments);

// True when the memo has no request snapshot, else when its revision and segments still match it.
bool request_snapshot_matches(const nlohmann::json& memo);

// Whether a continuation may carry on with the memo's stored request: none when no snapshot is
// stored, else true exactly when the memo's revision and segments are the ones it was stored with.
std::optional<bool> stored_request_current(const nlohmann::json& memo);

// Whole milliseconds since the time stamp (0 for one in the future); none when it does not parse.
std::optional<uint64_t> millis_since_rfc3339(std::string_view text, const core::Clock& clock = core::real_clock());

// Whether the memo's speaker stage still has work or a failure to settle (never for cloud transcripts).
bool speaker_stage_unsettled(const nlohmann::json& memo);

}  // namespace pipeline
