/*
 * Checks how a model's overview answer, written as a table, headings, bullets or plain prose, is
 * turned into titled cards. The answer text goes through read_overview_cards, and a helper
 * flattens the resulting JSON into title and text pairs that can be compared as a whole. The
 * optional counter reports table rows that gave way to prose. The last checks cover the line made
 * from a single item.
 */
#include "summary_generation/overview_pass.h"

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

using core::json::Value;

// Reads just the first point of a card, so an expected pair says nothing about further points in
// it.
std::vector<std::pair<std::string, std::string>> titles_and_bodies(std::string_view answer,
                                                                 std::optional<size_t>* dropped = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& card : read_overview_cards(answer, dropped))
    out.emplace_back(card["title"].get<std::string>(), card["points"][0]["text"].get<std::string>());
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OverviewCards, TableAloneGivesAtMostFourCards) {
  const std::string table = "| Theme | Summary |\n|---|---|\n| 1. Budget | Approved |\n| Hiring | Paused |\n| Launch | May |\n"
                            "| Risks | Vendor delay |\n| Extra | Dropped |";
  std::optional<size_t> dropped;
  // The number in "1. Budget" is stripped from the title, and the fifth row is cut off without
  // being counted as dropped.
  EXPECT_EQ(titles_and_bodies(table, &dropped),
            (Pairs{{"Budget", "Approved"}, {"Hiring", "Paused"}, {"Launch", "May"}, {"Risks", "Vendor delay"}}));
  EXPECT_FALSE(dropped);
  auto lines = titles_and_bodies(table + "\n\nThe team met to plan the quarter.", &dropped);
  // Prose after the table wins over it. The count covers all five data rows, including the one
  // beyond the four-card limit.
  EXPECT_EQ(dropped, 5u);
  EXPECT_EQ(lines, (Pairs{{"", "The team met to plan the quarter."}}));
}

// A colon makes a title only in some lines: the clock time 10:30 and the comma-separated "Budget,
// hiring" stay in the body under an empty title. A body line "None." is skipped, and a heading
// inside a code fence opens no card.
TEST(OverviewCards, LineShapesTable) {
  struct Case {
    const char* answer;
    Pairs cards;
  };
  const Case cases[] = {
      {"## Budget\nThe budget was approved.\n## Hiring\nPaused until May.",
       {{"Budget", "The budget was approved."}, {"Hiring", "Paused until May."}}},
      {"- **Budget**: approved for Q3", {{"Budget", "approved for Q3"}}},
      {"- 10:30 the team reconvened after lunch", {{"", "10:30 the team reconvened after lunch"}}},
      {"- Budget, hiring: both discussed", {{"", "Budget, hiring: both discussed"}}},
      {"- Topic: Budget review: approved", {{"Topic", "Budget review: approved"}}},  // split at the first colon
      {"First paragraph.\n\nSecond paragraph.\n\nThird.", {{"", "First paragraph. Second paragraph. Third."}}},
      {"## 预算\n预算已批准。\n## Найм\nПриостановлен.", {{"预算", "预算已批准。"}, {"Найм", "Приостановлен."}}},
      {"## Budget\nNone.\nApproved.", {{"Budget", "Approved."}}},
      {"```\n## hidden\n```\n## Shown\nyes", {{"Shown", "yes"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles_and_bodies(c.answer), c.cards) << c.answer;
  EXPECT_EQ(format_item_line(Value{{"label", " L "}, {"statement", " S "}}), "L: S");
  // A blank statement gives no line at all, not an empty one.
  EXPECT_EQ(format_item_line(Value{{"statement", " "}}), std::nullopt);
}

}  // namespace
}  // namespace summary_generation
