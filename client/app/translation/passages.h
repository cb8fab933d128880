#pragma once
// Cutting a segment's text into passages of about 600 characters for the local model, never
// between a number and its unit or its spelled-out parts ("3.5", "百分之五十", "twenty five
// dollars", "5 point 3"). The same boundary test tells live translation where a pending text may
// be cut. Pure functions of the text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace translation {

// Characters, not bytes.
inline constexpr size_t kPassageLimit = 600;

// Consecutive pieces whose concatenation is the text; none for an empty text.
std::vector<std::string> split_translation_passages(std::string_view text);
// Whether a passage may end at byte `position` (on a character boundary).
bool is_safe_passage_boundary(std::string_view text, size_t position);
// Digits anywhere, only Chinese numerals, or hyphen pieces that are all number words.
bool is_numeric_word(std::string_view word);

}  // namespace translation
