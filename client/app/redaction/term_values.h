#pragma once
// Values of redaction term objects ({`category`, `values`, ...}).
#include <string>
#include <vector>

#include "core/json.h"

namespace redaction {

// The strings of the term's `values` array, in order; other elements are skipped.
std::vector<std::string> term_values(const core::json::Value& term);

}  // namespace redaction
