/*
 * Checks when a list of timed words accounts for the text of a segment, which characters count as
 * part of a word, and how timing entries are matched to a segment by id. Coverage is tested with a
 * table in which a case typically breaks one rule on bytes, times or leftover letters, next to
 * cases that just pass.
 */
#include "transcript_timing/word_coverage.h"

#include <gtest/gtest.h>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

// The default interval of 0 to 10 s equals the audio length used in most rows, so a row sets its
// own times when a limit is what it tests.
Value seg(std::string_view text, double start = 0, double end = 10) {
  return Value{{"id", "s"}, {"text", std::string(text)}, {"start", start}, {"end", end}};
}

TEST(WordsCoverText, Cases) {
  struct Case {
    const char* name;
    Value segment;
    // Offsets are UTF-8 bytes with an exclusive end. "é" takes bytes 0 to 2, so a word that ends
    // at 1 cuts the character. "終わり" takes 0 to 9, the full stop 9 to 12 and "次" 12 to 15. Spaces
    // and punctuation may stay uncovered, but an apostrophe counts as a word character, so "Don"
    // and "t" leave one over.
    Value words;
    // A word may pass the audio end by a hair, 10.00009 against 10, but not the segment end by 10
    // ms, 1.01 against 1.
    double duration;
    bool covers;
  } cases[] = {
      {"apostrophe inside a word", seg("Don't stop"), Value{word("Don't", 0, 5, 0, 1), word("stop", 6, 10, 1, 2)}, 10, true},
      {"apostrophe in the gap", seg("Don't stop"),
       Value{word("Don", 0, 3, 0, 0.5), word("t", 4, 5, 0.5, 1), word("stop", 6, 10, 1, 2)}, 10, false},
      {"punctuation filtered", seg("Hello, world!"), Value{word("Hello", 0, 6, 0, 1), word("world", 7, 13, 1, 2)}, 10, true},
      {"trailing letter", seg("Hello worlds"), Value{word("Hello", 0, 5, 0, 1), word("world", 6, 11, 1, 2)}, 10, false},
      {"word of 9 ms", seg("Hi"), Value{word("Hi", 0, 2, 0, 0.009)}, 10, false},
      {"just past the audio end", seg("Hi", 0, 20), Value{word("Hi", 0, 2, 9, 10.00009)}, 10, true},
      {"past the segment end", seg("Hi", 0, 1), Value{word("Hi", 0, 2, 0.5, 1.01)}, 10, false},
      {"overlapping bytes", seg("ab cd"), Value{word("ab", 0, 2, 0, 1), word("bcd", 1, 5, 1, 2)}, 10, false},
      {"earlier in time", seg("ab cd"), Value{word("ab", 0, 2, 1, 2), word("cd", 3, 5, 1.5, 3)}, 10, false},
      {"inside a character", seg("é x"), Value{word("é", 0, 1, 0, 1), word("x", 3, 4, 1, 2)}, 10, false},
      {"two-byte letters", seg("é x"), Value{word("é", 0, 2, 0, 1), word("x", 3, 4, 1, 2)}, 10, true},
      {"ideographs", seg("終わり。次"), Value{word("終わり", 0, 9, 0, 1), word("次", 12, 15, 1, 2)}, 10, true},
      {"no words", seg("Hi"), Value::array(), 10, false},
      {"zero duration audio", seg("Hi"), Value{word("Hi", 0, 2, 0, 1)}, 0, false},
      {"no text", Value{{"id", "s"}}, Value{word("Hi", 0, 2, 0, 1)}, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(words_cover_text(c.segment, c.words, c.duration), c.covers) << c.name;
}

TEST(WordCharacters, KeepTheListedBlocksOnly) {
  // ASCII digits, the apostrophe and the Latin, Cyrillic and Hangul letters stay. Spaces, the
  // dash, punctuation and the Arabic-Indic digit are dropped.
  EXPECT_EQ(word_char_filter("It's 3 o'clock — ¡olé! Привет, 안녕 ٣"), "It's3o'clockoléПривет안녕");
}

TEST(TimingEntriesForSegment, MatchIdsStrictly) {
  // The integer 1, the float 1.0 and the string "1" are three different ids here, so an ordinary
  // numeric comparison would match too much.
  const Value entries = j(R"([{"source_segment_id":1},{"source_segment_id":1.0},{"source_segment_id":"1"},{"source_segment_id":1}])");
  auto found = timing_entries_for_segment(entries, j(R"({"id":1})"));
  ASSERT_EQ(found.size(), 2u);
  // The result points into `entries`, which therefore has to outlive it.
  EXPECT_EQ(found[0], &entries[0]);
  EXPECT_EQ(found[1], &entries[3]);
  EXPECT_EQ(find_segment_timing({&entries[1], &entries[2]}, j(R"({"id":1.0})")).size(), 1u);
}

}  // namespace
}  // namespace transcript_timing::test
