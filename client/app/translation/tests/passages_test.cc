/*
 * Checks number-word recognition, which places in a text may be cut, and how long texts are split
 * into passages. The split tests build texts of known length around a limit of 600 Unicode
 * scalars, then compare the pieces with where the cut should fall. Joining the pieces must give
 * back the input, so a lost, doubled or reordered character fails the test.
 */
#include "translation/passages.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/unicode.h"

namespace translation::passages_tests {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  return std::accumulate(parts.begin(), parts.end(), std::string());
}

TEST(NumericWord, DigitsChineseNumeralsAndNumberWordPieces) {
  for (const char* w : {"3rd", "2024", "三百", "twenty-one", "ninety-ninth", "hundred"}) EXPECT_TRUE(is_numeric_word(w)) << w;
  // A dangling hyphen spoils a number word, and so does one non-numeral character, as in "三个".
  // "point" is no numeric word either, although the boundary cases below still keep "5 point 3"
  // together.
  for (const char* w : {"", "twenty-", "-one", "dollars", "三个", "point"}) EXPECT_FALSE(is_numeric_word(w)) << w;
}

struct BoundaryCase {
  const char* text;
  const char* before;  // the boundary is right after this prefix
  bool safe;
};

TEST(SafePassageBoundary, NeverInsideANumberWithItsUnitOrSpelledParts) {
  const BoundaryCase cases[] = {
      {"pay 3.5 now", "pay 3", false},
      {"三点五", "三", false},
      {"50% off", "50", false},
      {"costs 30 dollars today", "costs 30 ", false},
      {"costs 30 dollars today", "costs 30 dollars ", true},
      {"5 point 3 left", "5 ", false},
      {"5 point 3 left", "5 point ", false},
      {"twenty-one years old", "twenty-one ", false},
      {"in may 2024 we", "in may ", false},
      {"hello world", "hello ", true},
      {"one and two", "one ", false},
      {"", "", true},
  };
  // The prefix length is a byte offset, not a character count: "三" puts the boundary at 3 in a
  // text of 9 bytes.
  for (const auto& c : cases)
    EXPECT_EQ(is_safe_passage_boundary(c.text, std::string_view(c.before).size()), c.safe) << c.text << " | " << c.before;
}

TEST(SplitPassages, ShortTextsStayWhole) {
  // Empty input gives no passages at all, not one empty passage.
  EXPECT_TRUE(split_translation_passages("").empty());
  const std::string exact = repeat("a", 600);
  EXPECT_EQ(split_translation_passages(exact), std::vector<std::string>{exact});
  // One character over the limit with nowhere to cut: the text stays whole, so a passage may
  // exceed 600.
  const std::string no_boundary = repeat("a", 601);
  EXPECT_EQ(split_translation_passages(no_boundary), std::vector<std::string>{no_boundary});
}

TEST(SplitPassages, CutsAfterTheLastLineEndBeforeTheLimit) {
  // Line ends fall at 120 and 450 characters of 900; the later one wins because it is still within
  // 600.
  const std::string text = repeat("a", 119) + "\n" + repeat("b", 329) + "\n" + repeat("c", 450);
  auto parts = split_translation_passages(text);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(core::unicode::scalar_count(parts[0]), 450u);
  EXPECT_EQ(joined(parts), text);
}

TEST(SplitPassages, ALineEndAtTheLimitCutsThere) {
  // 99 + 1 + 499 + 1 = 600, so the second line end is itself the last character allowed.
  const std::string text = repeat("a", 99) + "\n" + repeat("b", 499) + "\n" + repeat("c", 300);
  auto parts = split_translation_passages(text);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 600u);
  EXPECT_EQ(parts[1], repeat("c", 300));
}

TEST(SplitPassages, DigitsStraddlingTheLimitAreNotSplit) {
  // The limit falls between "12" and "34". The cut moves forward past the number and its space,
  // giving a first passage of 603 characters.
  const std::string text = repeat("a", 598) + "1234 " + repeat("b", 50);
  auto parts = split_translation_passages(text);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0] == repeat("a", 598) + "1234 ");
  EXPECT_TRUE(joined(parts) == text);
}

TEST(SplitPassages, ChineseTextEndsAtTheFirstSafeIdeographAfterTheLimit) {
  const std::string text = repeat("好", 700);
  auto parts = split_translation_passages(text);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(core::unicode::scalar_count(parts[0]), 600u);
  // A numeral run straddling the limit is kept whole; the cut falls after it.
  const std::string numbers = repeat("好", 598) + "三点五" + repeat("好", 10);
  auto cut = split_translation_passages(numbers);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[0] == repeat("好", 598) + "三点五");
  EXPECT_TRUE(joined(cut) == numbers);
}

TEST(SplitPassages, LongTextsAreCutRepeatedlyAndLoseNothing) {
  std::string text;
  // The 40 lines come to 2270 characters. Each is under 60, so a line end is always in reach and
  // no passage needs to pass the limit.
  for (int i = 0; i < 40; ++i) text += "Sentence number " + std::to_string(i) + " costs 30 dollars and 5 point 3 cents.\n";
  auto parts = split_translation_passages(text);
  EXPECT_GT(parts.size(), 2u);
  EXPECT_EQ(joined(parts), text);
  for (const auto& part : parts) EXPECT_LE(core::unicode::scalar_count(part), 600u);
}

}  // namespace
}  // namespace translation::passages_tests
