#pragma once
// Identifiers of the sources an Ask AI answer cites.
#include <cstddef>
#include <set>
#include <span>
#include <string>

#include "core/json.h"

namespace ask_ai {

// The `id` texts of the values at `positions` ("" for an `id` that is missing or not a string);
// positions outside the list are passed over.
std::set<std::string> collect_ids_at(std::span<const core::json::Value> values, std::span<const size_t> positions);

}  // namespace ask_ai
