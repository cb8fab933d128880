#pragma once
// Stored objects paired with their text ids.
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace storage {

// Each object with a copy of its `id` text, in list order; the objects are taken over. An object
// whose `id` is not a text is dropped.
std::vector<std::pair<std::string, core::json::Value>> index_by_id(std::vector<core::json::Value> objects);

}  // namespace storage
