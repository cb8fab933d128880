#pragma once
// The two numbers by which stored speaker and live-translation records are ordered.
#include <cstdint>
#include <utility>

#include "core/json.h"

namespace speaker_identity {

// (`source_id` as an unsigned integer member, else 0; the unsigned decimal after the last ":" of
// the `id` text, or the whole text without a ":", with at most one leading "+", else 0). An empty
// part, a lone sign, any other character, a value above 2^64 - 1 or an `id` that is not a text
// gives 0. Never fails.
std::pair<uint64_t, uint64_t> record_ordinal(const core::json::Value& record);

}  // namespace speaker_identity
