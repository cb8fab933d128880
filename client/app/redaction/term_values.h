#pragma once
// Values of redaction term objects ({`category`, `values`, ...}).
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace redaction {

// The strings of the term's `values` array, in order; other elements are skipped.
std::vector<std::string> term_values(const core::json::Value& term);

// (category, value) for each term in order and each of its values: the category is the term's
// `category` text, "" when missing or not a string.
std::vector<std::pair<std::string, std::string>> category_values(std::span<const core::json::Value> terms);

}  // namespace redaction
