#pragma once
// The `duration` member of each item of a list, as given (null where an item has none).
#include <vector>

#include "core/json.h"

namespace evaluation {

std::vector<core::json::Value> collect_durations(const std::vector<core::json::Value>& items);

}  // namespace evaluation
