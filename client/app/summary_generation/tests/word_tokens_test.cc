#include "summary_generation/word_tokens.h"

#include <gtest/gtest.h>

#include "summary_generation/text_similarity.h"

namespace summary_generation {
namespace {

TokenSet words_of(std::string_view text) {
  TokenSet set;
  add_word_tokens(text, set);
  return set;
}

TEST(WordTokens, TableOfTexts) {
  const std::vector<std::pair<std::string, TokenSet>> cases = {
      {"Meeting notes", {"meeting", "notes"}},
      {"Action items", {"action", "items"}},
      {"don't", {"don", "t"}},
      {"e-mail", {"e", "mail"}},
      {"memo_id", {"memo", "id"}},
      {"Нет", {"нет"}},
      {"16000", {"16000"}},
      {"会议", {}},
      {"Hello, hello", {"hello"}},
      {"abc会议", {}},
      {" ,.- ", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(words_of(text), expected) << text;
  EXPECT_EQ(words_of("ΟΔΟΣ"), TokenSet{"\u03bf\u03b4\u03bf\u03c2"});  // a capital sigma at the end becomes the final form
  EXPECT_EQ(words_of("Σ"), TokenSet{"σ"});
  EXPECT_EQ(words_of("\U00020000\U00020001"), TokenSet{"\U00020000\U00020001"});  // outside the ranges: kept
  TokenSet twice = words_of("Meeting notes");
  add_word_tokens("Meeting notes", twice);
  EXPECT_EQ(twice, (TokenSet{"meeting", "notes"}));
}

TEST(WordTokens, TheNearDuplicateTestTakesItsWordsAndCharactersFromThem) {
  // A capital I with dot above lowers to two characters, the second of them a mark: one token.
  EXPECT_EQ(similarity_tokens("\u0130zmir trip plan"), (std::set<std::string>{"i\u0307zmir", "trip", "plan"}));
  EXPECT_EQ(similarity_tokens("\u0130 x"), (std::set<std::string>{"i\u0307", "x"}));
}

}  // namespace
}  // namespace summary_generation
