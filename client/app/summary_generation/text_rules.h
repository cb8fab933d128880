#pragma once
// Text rules of summary generation: alphanumeric folding for comparisons and the match terms of
// a text under the caller's two patterns.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/regex.h"

namespace summary_generation {

// The alphanumeric characters of the text, each replaced by its full lower-case mapping; all
// other characters dropped.
std::string fold_alphanumeric(std::string_view text);

// For each match of `terms`, in order: its text without white space, lower-cased; then for each
// match of `weekdays`: its text lower-cased and prefixed "weekday:". Fails only when a pattern
// cannot be matched (invalid UTF-8, match limit).
core::Result<std::vector<std::string>> match_terms(std::string_view text, const core::Regex& terms,
                                                   const core::Regex& weekdays);

}  // namespace summary_generation
