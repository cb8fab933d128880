/*
 * Covers the building blocks of summary Markdown: escaping, numbering of segments, point lines,
 * cards and the cutting of blocks into chunks. Each test feeds JSON or text blocks in and compares
 * the exact output, blanks and line feeds included.
 */
#include "summaries/markdown_lines.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace summaries {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

TEST(EscapeMarkdown, EscapesTheTwelveCharactersOnly) {
  EXPECT_EQ(escape_markdown(R"(\`*_{}[]<>#|)"), R"(\\\`\*\_\{\}\[\]\<\>\#\|)");
  // List markers, parentheses and the like pass through, so escaping alone does not stop "1." or
  // "-" from opening a list.
  EXPECT_EQ(escape_markdown("1. item - (ok)! ~x+y é\n"), "1. item - (ok)! ~x+y é\n");
}

TEST(NumberSegments, GivesPositionsToSegmentsWithoutAnUnsignedId) {
  // A replaced id is the segment's zero-based position: "a" at position 1 becomes 1, and {} at
  // position 4 becomes 4. The 2.0 is replaced as well, by an unsigned 2.
  auto out = number_segments(j(R"([{"id":5,"t":"a"},{"id":"a"},{"id":2.0},{"id":-1},{}])"));
  std::vector<Value> ids;
  for (const auto& s : out) ids.push_back(s["id"]);
  EXPECT_EQ(core::json::write_compact(Value(ids)), "[5,1,2,3,4]");
  EXPECT_TRUE(ids[2].is_number_unsigned());
  EXPECT_EQ(out[0]["t"], "a");
  EXPECT_TRUE(number_segments(j("{}")).empty());
}

TEST(PointLine, AppendsUnsignedSourceIdsWhenShown) {
  // Just 3 and 7 are unsigned integers; the string, the float and the negative number are skipped.
  Value point = j(R"({"text":"Ship *v2*","source_ids":[3,"4",1.0,7,-2]})");
  EXPECT_EQ(point_line(point, true), R"(Ship \*v2\* [S3] [S7])");
  EXPECT_EQ(point_line(point, false), R"(Ship \*v2\*)");
  // A text that is not a string counts as empty, leaving the citation with its leading space.
  EXPECT_EQ(point_line(j(R"({"text":5,"source_ids":[1]})"), true), " [S1]");
  EXPECT_EQ(bullet_point_line(point, false), R"(- Ship \*v2\*)");
}

TEST(CardBlock, DropsARepeatedHeadingOnlyForTheDedupVersion) {
  // The title collapses to "Budget review", which the first point repeats at its start.
  Value card = j(R"({"title":"  Budget   review ","points":[{"text":"Budget review: approved"},{"text":"Next [step]"}]})");
  const std::string lines = "Budget review: approved\nNext \\[step\\]";
  EXPECT_EQ(card_block(card, false, "summary-document-v6.0"), lines);
  EXPECT_EQ(card_block(card, false, "summary-document-v5.2"), "### Budget review\n\n" + lines);
  EXPECT_EQ(card_block(card, false, ""), "### Budget review\n\n" + lines);
}

TEST(CardBlock, ComparesTheHeadingCaseInsensitivelyOverCollapsedPointTexts) {
  // Blanks are collapsed and case folded, É included, for the comparison alone; the point is
  // printed with its own spacing.
  Value card = j(R"({"title":"ÉTAT du projet","points":[{"text":"  état   DU projet avancé"}]})");
  EXPECT_EQ(card_block(card, false, kHeadingDedupPromptVersion), "  état   DU projet avancé");
  // The point must begin with the title; containing it further on is not enough.
  Value other = j(R"({"title":"Plan","points":[{"text":"A plan"}]})");
  EXPECT_EQ(card_block(other, false, kHeadingDedupPromptVersion), "### Plan\n\nA plan");
}

TEST(CardBlock, TitleAndPointsEdgeCases) {
  // A blank title gives no heading, and a point without a string text gives no line.
  EXPECT_EQ(card_block(j(R"({"title":" ","points":[{"text":"a"},{"text":1},{"text":"b","source_ids":[2]}]})"), true, ""),
            "a\nb [S2]");
  EXPECT_EQ(card_block(j(R"({"title":"T #1"})"), true, ""), "### T \\#1\n\n");
  EXPECT_EQ(card_block(j(R"({"points":"x"})"), true, ""), "");
}

TEST(ChunkBlocks, CutsByCharactersAndDropsBlankPieces) {
  std::vector<TextBlock> blocks{{"SPEAKER_00: héllo     wörld", {1, 2}}, {"   ", {3}}, {"ab", {}}};
  // Renaming comes before cutting, so the limit applies to the shorter "Ann" text.
  auto namer = [](std::string_view text) {
    std::string out(text);
    if (out.starts_with("SPEAKER_00")) out.replace(0, 10, "Ann");
    return out;
  };
  // The limit counts characters, not bytes: "héllo" takes six bytes in UTF-8 yet fits in 5. Each
  // piece repeats the ids of its block, and blocks are not merged to fill a chunk.
  auto chunks = chunk_blocks(blocks, namer, 5);
  // "Ann: héllo     wörld" -> "Ann: ", "héllo", "     " (blank, dropped), "wörld"
  EXPECT_EQ(chunks, (std::vector<TextBlock>{{"Ann: ", {1, 2}}, {"héllo", {1, 2}}, {"wörld", {1, 2}}, {"ab", {}}}));
}

}  // namespace
}  // namespace summaries
