/*
 * Checks which single-character tokens add_character_tokens puts into the caller's set, where
 * repeats collapse: the A and a of "Aa1" leave one "a".
 */
#include "summary_generation/character_tokens.h"

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

TEST(CharacterTokens, LettersAndDigitsBecomeLowerCaseTokensAndEverythingElseIsSkipped) {
  // Number characters beyond 0 to 9 count as well: superscript two and one half stay as they are,
  // and the Roman numeral twelve takes its small form.
  const std::pair<const char*, TokenSet> cases[] = {
      {"", {}},
      {" ,.!? \U0001F600", {}},
      {"Aa1", {"a", "1"}},
      {"x_y-z", {"x", "y", "z"}},
      {"\u03A3", {"\u03C3"}},                   // capital sigma, never the final form
      {"\u0130", {"i\u0307"}},                  // one two-character token
      {"\u00B2\u00BD\u216B", {"\u00B2", "\u00BD", "\u217B"}},
      {"\u4E2D", {"\u4E2D"}},
  };
  for (const auto& [text, expected] : cases) {
    TokenSet set;
    add_character_tokens(text, set);
    EXPECT_EQ(set, expected) << text;
  }
}

TEST(CharacterTokens, WhatTheSetHeldStays) {
  TokenSet set{"a", "kept"};
  add_character_tokens("A1", set);
  EXPECT_EQ(set, (TokenSet{"a", "1", "kept"}));
}

}  // namespace
}  // namespace summary_generation
