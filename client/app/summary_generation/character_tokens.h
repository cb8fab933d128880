#pragma once
// Character tokens of a short text for summary generation's comparison of texts: one token per
// letter or digit, each character lower-cased on its own (full default mapping, no language or
// context rules).
#include <string>
#include <string_view>
#include <unordered_set>

namespace summary_generation {

using TokenSet = std::unordered_set<std::string>;

// Adds to `set`; what it held stays.
void add_character_tokens(std::string_view text, TokenSet& set);

}  // namespace summary_generation
