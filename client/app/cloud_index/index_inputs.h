#pragma once
// Inputs of the cloud embedding index: the segment projection that is embedded.
#include <span>
#include <vector>

#include "core/json.h"

namespace cloud_index {

// One {`end`, `id`, `speaker`, `start`, `text`} object per segment, copying those members.
std::vector<core::json::Value> segment_projection(std::span<const core::json::Value> segments);

}  // namespace cloud_index
