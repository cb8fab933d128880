#include "summary_generation/support_routines.h"

#include <set>
#include <string>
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

TEST(SupportRoutines, PointText) { EXPECT_EQ(clean_point_text("* **Decision**: ship"), "Decision: ship"); }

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
