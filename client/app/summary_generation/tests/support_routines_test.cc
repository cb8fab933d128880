#include "summary_generation/support_routines.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "summary_generation/point_utilities.h"

namespace summary_generation {
namespace {

using core::json::Value;

TEST(SupportRoutines, ItemLines) {
  auto lines = action_item_line({Value{{"statement", "Send deck"}, {"qualifications", ""}, {"source_ids", {3, "x", 5}}},
                                 Value{{"statement", "{\"a\":1}"}, {"qualifications", ""}, {"source_ids", {2}}}});
  EXPECT_EQ(lines, (std::vector<std::string>{"Send deck [S3][S5]", " [S2]"}));
}

TEST(SupportRoutines, ScoresAndTranscriptEnd) {
  auto scores = score_evidence_segments({{{"budget", "send"}, "Alice"}, {{"budget"}, "Bob"}, {{"send", "budget", "friday"}, "team"}},
                                        {"budget", "send"}, "alice", {"friday"}, 2);
  EXPECT_EQ(scores, (std::vector<double>{3, 0, 2.5}));
  EXPECT_EQ(transcript_end_seconds({Value::array({Value{{"end", 3.5}}, Value{{"end", "9"}}}), Value::array()}), 3.5);
  EXPECT_EQ(transcript_end_seconds({}), 0);
}

TEST(SupportRoutines, TemplateHeadingsFollowTheTextsLanguage) {
  runtime_journal::ScopedCapture capture;
  Value doc = {{"template", {{"id", "project-update"}}}, {"task_id", "t1"}};
  Value sections = Value::array();
  for (const char* h : {"Progress", "x", "Scope decisions"})
    sections.push_back({{"heading", h}, {"markdown", "项目进展顺利，团队完成了测试"}, {"actions", Value::array()}});
  normalize_template_headings(doc, sections);
  EXPECT_EQ(sections[0]["heading"], "进展");
  EXPECT_EQ(sections[1]["heading"], "阻塞与依赖");
  auto events = capture.sink().events_named("stage_detail");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["count"], 3);
  EXPECT_EQ(events[0].fields["language"], "简体中文");
  EXPECT_EQ(events[0].fields["reason_code"], "template_headings_normalized");
  Value custom = {{"template", {{"id", "custom"}}}};
  normalize_template_headings(custom, sections);
  EXPECT_EQ(capture.sink().events_named("stage_detail").size(), 1u);
}

TEST(SupportRoutines, SourcesCardsNeighboursOrderingsAndEntries) {
  auto index = index_texts_by_sources({Value{{"detail", "a"}, {"source_ids", {5, 2}}},
                                       Value{{"points", {{{"text", "b"}, {"source_ids", {2, 5}}}, {{"text", "c"}, {"source_ids", {"x"}}}}}}});
  EXPECT_EQ(index, (std::map<std::vector<uint64_t>, std::string>{{{2, 5}, "b"}}));
  EXPECT_EQ(card_to_point({Value{{"title", "T"}, {"points", {{{"text", "x"}}, {{"text", "y"}}}}}})[0],
            (Value{{"point", "T"}, {"detail", "x y"}}));
  std::set<uint64_t> taken{1};
  EXPECT_EQ(expand_neighbours({1}, {{1, {1, 2}}}, taken), 2u);
  EXPECT_EQ(expand_neighbours({1}, {{1, {1, 2}}}, taken), std::nullopt);
  EXPECT_EQ(sort_by_text({Value("b"), Value("B"), Value("a")}), (std::vector<Value>{Value("B"), Value("a"), Value("b")}));
  const std::vector<Entry> table = {Entry{"a", "b", "c"}, Entry{"d", "e", "f"}};
  EXPECT_EQ(select_entries({1, 0, 1}, table), (std::vector<Entry>{table[1], table[0], table[1]}));
}

TEST(SupportRoutines, PointsFromLineGroups) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::pair<std::string, std::string>> point;  // title, text
  };
  const Case cases[] = {
      {{"1. **Budget**", "Approved for May.", "  ", "Owner: Alice"}, std::pair{"Budget", "Approved for May. · Owner: Alice"}},
      {{"- 2) *Hiring* plan", "Two engineers"}, std::pair{"Hiring plan", "Two engineers"}},
      {{"  12) Launch  ", "Next week"}, std::pair{"Launch", "Next week"}},
      {{"预算", "批准了三万元"}, std::pair{"预算", "批准了三万元"}},
      {{"Lead only"}, std::nullopt},
      {{"Topic", "None"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "(empty)" : c.lines.front());
    auto got = point_from_line_group(c.lines);
    ASSERT_EQ(got.has_value(), c.point.has_value());
    if (!got) continue;
    EXPECT_EQ((*got)["title"], c.point->first);
    ASSERT_TRUE((*got)["points"].is_array());
    ASSERT_EQ((*got)["points"].size(), 1u);
    EXPECT_EQ((*got)["points"][0]["text"], c.point->second);
  }
  EXPECT_EQ(clean_point_text("* **Decision**: ship"), "Decision: ship");
}

TEST(SupportRoutines, NumberMarkers) {
  EXPECT_EQ(strip_number_marker("  3. Ship it "), "Ship it");
  EXPECT_EQ(strip_number_marker("3.5 million"), "3.5 million");
  EXPECT_EQ(strip_number_marker("1234. Not a marker"), "1234. Not a marker");
}

TEST(SupportRoutines, TextFieldsAndCheckboxTokens) {
  const Value segments = Value::array({Value{{"id", 1}, {"text", "first"}}, Value{{"text", 5}},
                                       Value::array({Value{{"text", "nested"}}, Value::array({Value{{"text", "deeper"}}})}),
                                       Value("bare string"), Value{{"id", 2}, {"text", "last"}}});
  EXPECT_EQ(collect_text_fields(segments), (std::vector<std::string>{"first", "nested", "deeper", "last"}));
  EXPECT_TRUE(collect_text_fields(Value{{"text", "not an array"}}).empty());
  EXPECT_EQ(strip_checkbox_tokens("- [ ] Send [x] the [X] deck [y] [] [ x]"), "-  Send  the  deck [y] [] [ x]");
  EXPECT_EQ(strip_checkbox_tokens("[[ ]]"), "[]");
}

}  // namespace
}  // namespace summary_generation
