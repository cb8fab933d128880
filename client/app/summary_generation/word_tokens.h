#pragma once
// Word tokens of a text for summary generation's comparison of texts: the lower-cased runs of
// letters and digits. Runs holding Han, kana or Hangul are left out; their texts are compared by
// character tokens instead.
#include <string_view>

#include "summary_generation/character_tokens.h"

namespace summary_generation {

// Adds to `set`; what it held stays.
void add_word_tokens(std::string_view text, TokenSet& set);

}  // namespace summary_generation
