/*
 * Runs word_tokens over a table of texts and compares the words it returns, in order and with
 * their case kept.
 */
#include "cloud_ai/word_tokens.h"

#include <gtest/gtest.h>

namespace cloud_ai {
namespace {

using Tokens = std::vector<std::string>;

// Length is counted in characters, not bytes: "½½" passes with two, while "a", "1" and the halves
// of "x-y" are dropped.
TEST(WordTokens, KeepsAlphanumericRunsOfTwoOrMoreCharacters) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  for (const auto& c : std::vector<Case>{
           {"a bc déf 1 22 x-y", {"bc", "déf", "22"}},
           {"", {}},
           {"Q3会议 ok", {"Q3会议", "ok"}},
           {"x²y ½½", {"x²y", "½½"}},          // No counts as numeric
           {"Ⅻ Ⅻⅻ", {"Ⅻⅻ"}},                 // Nl counts too
           {"don't stop_me", {"don", "stop", "me"}},
           {"MiXeD\u00a0Case", {"MiXeD", "Case"}},
       }) {
    EXPECT_EQ(word_tokens(c.text), c.tokens) << c.text;
  }
}

}  // namespace
}  // namespace cloud_ai
