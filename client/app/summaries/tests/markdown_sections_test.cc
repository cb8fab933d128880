/*
 * Checks on short literal texts that Markdown is split at its headings, that a block is located
 * only where it is unambiguous, and that a step number is read from labels in several languages.
 */
#include "summaries/markdown_sections.h"

#include <gtest/gtest.h>

namespace summaries {
namespace {

TEST(MarkdownSections, HeadingsInsideFencesDoNotSplit) {
  // The pieces keep their newlines, so the heading line ends in \n and the fence lines stay in the
  // body of section 0.
  const auto s = split_markdown_sections("Intro\n## One\nbody\n```\n## not a heading\n```\n## Two \ntail");
  EXPECT_EQ(s.preamble, "Intro\n");
  ASSERT_EQ(s.sections.size(), 2u);
  EXPECT_EQ(s.sections[0].heading_line, "## One\n");
  EXPECT_EQ(s.sections[0].body, "body\n```\n## not a heading\n```\n");
  EXPECT_EQ(s.sections[1].body, "tail");
  // A longer fence is closed only by as long a fence with nothing after it.
  EXPECT_EQ(split_markdown_sections("````\n```\n## in\n```` x\n## in too\n````\n## out\n").sections.size(), 1u);
}

TEST(MarkdownSections, UniqueBlocksAndTheirSection) {
  const std::string md = "## Decisions \r\n\r\n**Budget**: fixed [S1]\r\n\r\n## Open\n\nOther\n\n```\n**Dup**: x\n\n```";
  EXPECT_TRUE(markdown_has_unique_block(md, "**Budget**: fixed [S1]"));
  EXPECT_EQ(locate_covered_paragraph(md, "\n**Budget**: fixed [S1]\n"), (ParagraphLocation{0, "Decisions"}));
  EXPECT_EQ(locate_covered_paragraph(md, "Missing"), std::nullopt);
  // Inside a fenced block it is not located.
  EXPECT_EQ(locate_covered_paragraph(md, "**Dup**: x"), std::nullopt);
  EXPECT_FALSE(markdown_has_unique_block("A\n\nA", "A"));
  EXPECT_FALSE(markdown_has_unique_block("A\n\n A", "A"));  // the same once white space is trimmed
  // Text before the first heading has no section to report, so even a block that occurs once gives
  // nullopt.
  EXPECT_EQ(locate_covered_paragraph("Preamble only", "Preamble only"), std::nullopt);
}

TEST(MarkdownSections, StepLabels) {
  // A dot may end the label, as in "STEP 3.", but "2.5" and "2a" are not step numbers.
  const struct {
    const char* text;
    std::optional<int> n;
  } cases[] = {{"Step 2: mix", 2}, {"  step two", 2}, {"第2步", 2}, {"ステップ2 準備", 2}, {"手順8", 8},
               {"step 2.5", std::nullopt}, {"steps", std::nullopt}, {"step 9", std::nullopt},
               {"step 2a", std::nullopt}, {"STEP 3.", 3}};
  for (const auto& c : cases) EXPECT_EQ(parse_step_label(c.text), c.n) << c.text;
}

}  // namespace
}  // namespace summaries
