#pragma once
// Text rules of summary generation: alphanumeric folding for comparisons, the match terms of a
// text under the caller's two patterns, and the small character rules its files share.
#include <cstddef>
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

// The text without white space (Unicode White_Space).
std::string without_white_space(std::string_view text);
// The first `n` characters (code points) of the text.
std::string first_chars(std::string_view text, size_t n);
// The text without its asterisks.
std::string without_stars(std::string_view text);
// Each CR and LF replaced by a space.
std::string line_breaks_to_spaces(std::string_view text);
// Equal but for ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);
// An ASCII letter, or an alphabetic character beyond ASCII.
bool is_letter(char32_t c);
inline bool is_han(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F);
}
inline bool is_kana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }

}  // namespace summary_generation
