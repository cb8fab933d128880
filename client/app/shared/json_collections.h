#pragma once
// Small lookups and collections over JSON values that many modules share. None of them fails: a
// missing or wrongly typed member only makes an element not qualify.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace shared {

// The first element whose `id` is a string equal byte for byte to `id` (a number never matches).
// The list is taken over; the other elements are dropped with it.
std::optional<core::json::Value> find_json_object_by_id(std::vector<core::json::Value> values,
                                                        std::string_view id);

// The `id` members that are non-negative integers; other ids are ignored.
std::set<uint64_t> collect_numeric_ids(const std::vector<core::json::Value>& values);

// The strings among the values, copied, in order.
std::vector<std::string> collect_json_strings(const std::vector<core::json::Value>& values);

// The elements of every item's `alignment_words` array, item after item; an item whose
// `alignment_words` is not an array (or a null reference) contributes nothing.
std::vector<core::json::Value> merge_span_lists(std::span<const core::json::Value> items);
std::vector<core::json::Value> merge_span_lists(std::span<const core::json::Value* const> items);

}  // namespace shared
