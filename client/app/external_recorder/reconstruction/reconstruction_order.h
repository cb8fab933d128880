#pragma once
// Orders and keys of a reconstruction run's inputs.
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace external_recorder::reconstruction {

// Stable: capture-timing seconds ascending (signed; absent counts as 0), then `id` ascending
// (the empty text when not a text).
void sort_recordings(std::vector<core::json::Value>& recordings);

// Pairs fed into the run's content digest: first text, then second, ascending byte-wise.
void sort_digest_pairs(std::vector<std::pair<std::string, std::string>>& pairs);

// (id, "<revision>:<secs>") for each candidate, in order: `id` or the empty text; revision a
// non-negative integer or 0; secs a signed 64-bit integer or 0.
std::vector<std::pair<std::string, std::string>> candidate_revision_keys(
    const std::vector<core::json::Value>& candidates);

}  // namespace external_recorder::reconstruction
