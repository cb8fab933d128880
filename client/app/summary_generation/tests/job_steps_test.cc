/*
 * Checks the small steps between a model's answers and a finished summary: turning points into
 * cited items, merging items from several parts, reading turn lines, ordering actions and tidying
 * text. Most steps are called alone with literal values. The point tests share kTurns and kTexts,
 * which link turn ids to segment ids and segment ids to text.
 */
#include "summary_generation/job_steps.h"

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

using core::json::Value;

// Turn 3 covers two segments, so citing it must bring in both 3 and 4.
const TurnMap kTurns = {{3, {3, 4}}, {12, {12}}, {20, {20}}};
const SegmentTexts kTexts = {{3, "three"}, {4, "four"}, {12, "twelve"}};

TEST(JobSteps, PointToItem) {
  // The repeated 12 counts once and 99 is ignored as it is not an allowed line. Turn 3 expands to
  // segments 3 and 4, which gives the sorted sources 3, 4, 12, each with its text as a quote.
  auto item = point_to_item(Value{{"topic", " Budget  plan "}, {"text", " The  budget was approved "}, {"lines", {12, 12, 3, 99}}},
                            {3, 12, 20}, kTurns, kTexts);
  ASSERT_TRUE(item);
  EXPECT_EQ(core::json::write_compact(*item),
            R"({"category":"fact","evidence_quotes":[{"quote":"three","source_id":3},{"quote":"four","source_id":4},)"
            R"({"quote":"twelve","source_id":12}],"evidence_status":"quote-matched","label":"Budget plan",)"
            R"("qualifications":"","source_ids":[3,4,12],"statement":"The budget was approved"})");
  // Without usable text, or without a single allowed line, there is no item at all.
  EXPECT_FALSE(point_to_item(Value{{"text", "   "}, {"lines", {3}}}, {3}, kTurns, kTexts));
  EXPECT_FALSE(point_to_item(Value{{"text", "x y"}, {"lines", {99}}}, {3}, kTurns, kTexts));
  TurnMap many;
  std::set<uint64_t> ids;
  for (uint64_t i = 1; i <= 8; ++i) {
    many[i] = {i};
    ids.insert(i);
  }
  // At most six sources are kept, the lowest ids. The lines come in descending order to show this:
  // cutting the list as given would have kept 8 down to 3.
  auto six = point_to_item(Value{{"text", "x y"}, {"lines", {8, 7, 6, 5, 4, 3, 2, 1}}}, ids, many, {});
  ASSERT_TRUE(six);
  EXPECT_EQ((*six)["source_ids"], (Value{1, 2, 3, 4, 5, 6}));
}

Value item(const char* statement, std::vector<uint64_t> ids) {
  return {{"statement", statement}, {"source_ids", ids}, {"evidence_quotes", Value::array()}};
}

// Each source line by its id, trimmed and on one line; a line without a string text is an empty
// line, and a later line with the same id replaces the earlier one.
TEST(JobSteps, SourceSegmentTextsKeepLinesWithoutText) {
  // The entries with id -1 and id "4" are left out, since an id must be a non-negative number.
  const Value request{{"source_segments", Value::array({Value{{"id", 1}, {"text", "  first\nline "}},
                                                         Value{{"id", 2}},
                                                         Value{{"id", 3}, {"text", 7}},
                                                         Value{{"id", -1}, {"text", "negative"}},
                                                         Value{{"id", "4"}, {"text", "named"}},
                                                         Value{{"id", 1}, {"text", "again"}}})}};
  EXPECT_EQ(source_segment_texts(request), (SegmentTexts{{1, "again"}, {2, ""}, {3, ""}}));
  // The point step's table holds only the lines whose text is a string.
  EXPECT_EQ(segment_texts_by_id(request), (SegmentTexts{{1, "again"}}));
}

TEST(JobSteps, MergeKeepsDuplicatesOnceWithTheirSources) {
  SectionLists lists(1);
  // "!!!" has no words to compare and is dropped without counting as a duplicate.
  merge_part_items(lists, {{item("The budget was approved for the launch campaign.", {3}), item("!!!", {4})}});
  merge_part_items(lists, {{item("the budget was approved for the launch campaign", {7, 3}),
                            item("The meeting moves to Monday for the launch review team", {9}),
                            item("The meeting moves to Tuesday for the launch review team", {10}),
                            item("Budget is 5 million for the launch review team", {11}),
                            item("Budget is 6 million for the launch review team", {12})}});
  // One item from the first part and four from the second remain. The repeat matches despite its
  // lower-case start and missing full stop, and adds source 7 to the 3 already there. Statements
  // that differ only in a weekday or a figure stay apart, because merging them would lose a fact.
  ASSERT_EQ(lists.items[0].size(), 5u);
  EXPECT_EQ(lists.items[0][0]["source_ids"], (Value{3, 7}));
  EXPECT_EQ(lists.duplicate_item_count, 1u);
}

TEST(JobSteps, LinesOrderAndText) {
  const std::string part = "[S3] Alice: hello there\r\n[S+12] no colon here\nplain\n[Sx] bad\n";
  // The sign in "+12" is accepted and "[Sx]" is skipped, as is the line without a marker.
  EXPECT_EQ(cited_line_ids(part), (std::set<uint64_t>{3, 12}));
  // The id runs to the first "]", or to the end of a line without one; parse_turn_lines still
  // wants "] " after it.
  EXPECT_EQ(cited_line_ids("[S5]tight\n[S6\n[S7]\n"), (std::set<uint64_t>{5, 6, 7}));
  EXPECT_TRUE(parse_turn_lines("[S5]tight\n[S6\n").empty());
  auto lines = parse_turn_lines(part);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].speaker, "Alice");
  // Without a colon the whole line is text and the speaker stays empty.
  EXPECT_EQ(lines[1].speaker, "");
  EXPECT_EQ(lines[1].text, "no colon here");
  std::vector<Value> actions = {Value{{"text", "a"}, {"source_ids", {2}}}, Value{{"text", "b"}}, Value{{"text", "c"}, {"source_ids", {1}}}};
  // Actions are sorted by the start of their source: c cites segment 1 at 5.0 and a cites segment
  // 2 at 30.0. b cites nothing, has no time and goes last.
  order_actions_by_time(actions, Value{{"source_segments", {{{"id", 1}, {"start", 5.0}}, {{"id", 2}, {"start", 30.0}}}}});
  EXPECT_EQ(actions[0]["text"], "c");
  EXPECT_EQ(actions[1]["text"], "a");
  EXPECT_EQ(actions[2]["text"], "b");
  Value section = {{"markdown", "  keep  "}};
  // Text without reasoning markup is left untouched, outer spaces included; trimming happens only
  // when something was removed, as in the second call.
  strip_reasoning_markup(section, "markdown");
  EXPECT_EQ(section["markdown"], "  keep  ");
  section["markdown"] = " a <think>x</think> ";
  strip_reasoning_markup(section, "markdown");
  EXPECT_EQ(section["markdown"], "a");
  EXPECT_EQ(count_task_lines("- [ ] one\n- [ ] \n- [ ]\n- [x] two\n- [ ] three"), 3u);
  EXPECT_TRUE(is_auto_language(" "));
  EXPECT_TRUE(is_auto_language("AUTO"));
  // A blank string means automatic and case is ignored, but the word itself is not trimmed, so a
  // leading space makes it a different value.
  EXPECT_FALSE(is_auto_language(" auto"));
  EXPECT_EQ(normalize_item_text("- [ ] Send the deck"), "Send the deck");
  // Dropping the opening bracket is enough to keep the rest from reading as a citation.
  EXPECT_EQ(normalize_item_text("Send [S3] deck"), "Send S3] deck");
  // The space before the citations is written even when there are none, which leaves one after
  // "May". The one-letter statement is printed as nothing, while its citation remains.
  EXPECT_EQ(render_items_markdown({Value{{"statement", "Approved"}, {"qualifications", ""}, {"source_ids", {1, 2}}},
                                   Value{{"statement", "Deferred"}, {"qualifications", "to May"}, {"source_ids", Value::array()}},
                                   Value{{"statement", "x"}, {"qualifications", ""}, {"source_ids", {4}}}}),
            "Approved [S1][S2]\n\nDeferred — to May \n\n [S4]");
}

}  // namespace
}  // namespace summary_generation
