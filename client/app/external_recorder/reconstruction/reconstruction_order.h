#pragma once
// The order of a reconstruction run's recordings.
#include <vector>

#include "core/json.h"

namespace external_recorder::reconstruction {

// Stable: capture-timing seconds ascending (signed; absent counts as 0), then `id` ascending
// (the empty text when not a text).
void sort_recordings(std::vector<core::json::Value>& recordings);

}  // namespace external_recorder::reconstruction
