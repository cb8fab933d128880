#pragma once
// The cloud transcript check as transcript timing reaches it. Memos whose receipt contract is
// "cloud-audio-v1" are answered by the cloud speech share, which registers its check here at
// start-up; until it does, no cloud timing validates and such memos have no current spans.
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace cloud_asr {

using core::json::Value;

// The validated cloud spans of a memo, or nothing. Never fails.
using CloudTimingCheck = std::function<std::optional<Value>(const Value& memo)>;

// Replaces the registered check (an empty function restores the default). Start-up and tests.
void set_cloud_timing_check(CloudTimingCheck check);

// Spans only for a memo whose `provenance.transcript_timing.contract` is "cloud-audio-v1" and
// whose cloud timing the registered check accepts.
std::optional<Value> validate_cloud_timing(const Value& memo);

// The rows digest of a segment list: lower-case hex SHA-256 of its compact text with every
// object element's `playback_available` left out, so the playback marks of the view do not change it.
std::string segment_rows_sha256(const Value& segments);

// When the cloud spans validate: marks the memo's spans and every segment's playback current and
// answers true; otherwise changes nothing and answers false.
bool cloud_timing_view(Value& memo);

}  // namespace cloud_asr
