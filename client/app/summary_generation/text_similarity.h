#pragma once
// Whether two statements may be treated as one: a wording test over character bigrams and a fact
// test (numbers, names, quotes, conditions, currencies) that must agree before a merge.
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace summary_generation {

std::unordered_set<std::string> text_bigrams(std::string_view text);
// Overlap at least 85 % or Dice at least 70 % once the smaller set has 12 bigrams; below that the
// sets must be equal and not empty.
bool texts_similar(std::string_view a, std::string_view b);
// "kind:value" texts in byte order.
std::set<std::string> protected_facts(std::string_view text);
// The facts of a key point's detail (the same set).
inline std::set<std::string> detail_facts(std::string_view detail) { return protected_facts(detail); }

// Comparison key of a point title: letters and digits lower-cased; other characters kept
// (lower-cased) only inside a number match; white space dropped.
std::string point_title_key(std::string_view title);

// Han, kana and Hangul: scripts written without spaces between words.
bool is_cjk(char32_t c);
// The token sets of the near-duplicate test (pairs of characters for CJK text, words otherwise,
// single characters for texts of at most two words).
std::set<std::string> similarity_tokens(std::string_view text);

}  // namespace summary_generation
