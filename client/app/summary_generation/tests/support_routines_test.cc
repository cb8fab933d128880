/*
 * Exercises the small helpers that turn model output and transcript data into summary parts:
 * action lines, evidence scores, section headings, points and Markdown blocks. Most are called
 * with literal JSON and compared by return value, with malformed entries mixed in to show what is
 * skipped. The heading routine instead changes its sections in place and reports to the runtime
 * journal, so its tests open a capture before the call and read the recorded event afterwards.
 * Block closing also works through its arguments, emptying the pending block and appending to an
 * output list.
 */
#include "summary_generation/support_routines.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "summary_generation/point_utilities.h"
#include "summary_generation/summary_templates.h"

namespace summary_generation {
namespace {

using core::json::Value;

TEST(SupportRoutines, ItemLines) {
  // A source id that is not a number is left out, so {3, "x", 5} gives [S3][S5]. A statement that
  // is itself JSON text is blanked, yet its line stays with the marker, which explains the leading
  // blank in " [S2]".
  auto lines = action_item_line({Value{{"statement", "Send deck"}, {"qualifications", ""}, {"source_ids", {3, "x", 5}}},
                                 Value{{"statement", "{\"a\":1}"}, {"qualifications", ""}, {"source_ids", {2}}}});
  EXPECT_EQ(lines, (std::vector<std::string>{"Send deck [S3][S5]", " [S2]"}));
}

TEST(SupportRoutines, ScoresAndTranscriptEnd) {
  // The figures fit one point per shared term, one for a speaker equal to "alice" whatever the
  // case, and a half for "friday": 2 + 1 = 3 and 2 + 0.5 = 2.5. The second segment shares one
  // term, below the last argument of 2, and scores 0.
  auto scores = score_evidence_segments({{{"budget", "send"}, "Alice"}, {{"budget"}, "Bob"}, {{"send", "budget", "friday"}, "team"}},
                                        {"budget", "send"}, "alice", {"friday"}, 2);
  EXPECT_EQ(scores, (std::vector<double>{3, 0, 2.5}));
  // The end given as the string "9" is ignored although it is the larger one; with no segments at
  // all the result is 0.
  EXPECT_EQ(transcript_end_seconds({Value::array({Value{{"end", 3.5}}, Value{{"end", "9"}}}), Value::array()}), 3.5);
  EXPECT_EQ(transcript_end_seconds({}), 0);
}

TEST(SupportRoutines, TemplateHeadingsFollowTheTextsLanguage) {
  // The capture must exist before the call whose events it is to hold.
  runtime_journal::ScopedCapture capture;
  Value doc = {{"template", {{"id", "project-update"}}}, {"task_id", "t1"}};
  Value sections = Value::array();
  // The headings are English but the text is Chinese, and the text decides. Each heading is
  // replaced by its position in the template, so even "x" becomes the second localized section
  // name.
  for (const char* h : {"Progress", "x", "Scope decisions"})
    sections.push_back({{"heading", h}, {"markdown", "项目进展顺利，团队完成了测试"}, {"actions", Value::array()}});
  normalize_template_headings(doc, sections);
  EXPECT_EQ(sections[0]["heading"], "进展");
  EXPECT_EQ(sections[1]["heading"], "阻塞与依赖");
  auto events = capture.sink().events_named("stage_detail");
  // One event covers the whole call, with the number of sections in "count", rather than one event
  // per section.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["count"], 3);
  EXPECT_EQ(events[0].fields["language"], "简体中文");
  EXPECT_EQ(events[0].fields["reason_code"], "template_headings_normalized");
  Value custom = {{"template", {{"id", "custom"}}}};
  normalize_template_headings(custom, sections);
  // The capture still holds the event of the first call, so a size of 1 shows that the custom
  // template recorded none.
  EXPECT_EQ(capture.sink().events_named("stage_detail").size(), 1u);
}

// The heading language counts each letter by its Unicode script, not by the block it sits in.
TEST(SupportRoutines, TemplateHeadingLanguageCountsLettersByTheirScript) {
  struct Case {
    const char* text;
    std::string language;
  };
  // Most rows add a few Latin letters, so a script wins only if its characters are counted
  // properly: three compatibility ideographs beat "ab", two Cyrillic letters beat "a". Kana works
  // differently: one half-width letter against four ideographs is enough to rule out Chinese.
  const Case cases[] = {
      {"项目进展顺利", "简体中文"},
      {"\uF900\uF901\uF902 ab", "简体中文"},           // compatibility ideographs are Han
      {"\U00031350\U00031351 a", "简体中文"},          // and so are the newest extension's
      {"々〇々 ab", "简体中文"},                       // the iteration mark and ideographic zero too
      {"中文ー", "简体中文"},                          // the prolonged sound mark is Common, not kana
      {"中文中文ｱ", "English"},                        // half-width katakana is kana
      {"日本語のテキスト", "English"},
      {"ᴫᴫ a", "Русский"},                              // Cyrillic in the phonetic extensions
      {"\U0001E030\U0001E031 a", "Русский"},           // Cyrillic modifier letters
      {"привет мир", "Русский"},
      {"hello", "English"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each row keeps the event count at one.
    runtime_journal::ScopedCapture capture;
    const Value doc = {{"template", {{"id", "project-update"}}}};
    Value sections = Value::array({Value{{"heading", "x"}, {"markdown", c.text}, {"actions", Value::array()}}});
    normalize_template_headings(doc, sections);
    auto events = capture.sink().events_named("stage_detail");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields["language"], c.language);
    // The expected heading is read from the template itself, so a reworded section name does not
    // break this test.
    const Value localized = localized_template(Value{{"language", c.language}, {"template", {{"id", "project-update"}}}});
    EXPECT_EQ(sections[0]["heading"], localized["sections"][0]);
  }
}

TEST(SupportRoutines, PointText) { EXPECT_EQ(clean_point_text("* **Decision**: ship"), "Decision: ship"); }

TEST(SupportRoutines, NumberMarkers) {
  // A marker is a short number, a dot and a blank. "3.5" has no blank after the dot, and "1234."
  // has too many digits, so both stay.
  EXPECT_EQ(strip_number_marker("  3. Ship it "), "Ship it");
  EXPECT_EQ(strip_number_marker("3.5 million"), "3.5 million");
  EXPECT_EQ(strip_number_marker("1234. Not a marker"), "1234. Not a marker");
}

TEST(SupportRoutines, TextFieldsAndCheckboxTokens) {
  // Nested arrays are walked in order at any depth shown here. Objects whose "text" is not a
  // string and bare strings are passed over, and a top-level value that is not an array gives an
  // empty list.
  const Value segments = Value::array({Value{{"id", 1}, {"text", "first"}}, Value{{"text", 5}},
                                       Value::array({Value{{"text", "nested"}}, Value::array({Value{{"text", "deeper"}}})}),
                                       Value("bare string"), Value{{"id", 2}, {"text", "last"}}});
  EXPECT_EQ(collect_text_fields(segments), (std::vector<std::string>{"first", "nested", "deeper", "last"}));
  EXPECT_TRUE(collect_text_fields(Value{{"text", "not an array"}}).empty());
  // Only "[ ]", "[x]" and "[X]" are removed, and the blanks around them stay, hence the double
  // blanks in the result. Near misses such as "[]" and "[ x]" are kept.
  EXPECT_EQ(strip_checkbox_tokens("- [ ] Send [x] the [X] deck [y] [] [ x]"), "-  Send  the  deck [y] [] [ x]");
  EXPECT_EQ(strip_checkbox_tokens("[[ ]]"), "[]");
}

TEST(SupportRoutines, PointsFromLineGroupsAndBlocks) {
  // The first line becomes the title once its bullet, number and bold marks are gone. Blank lines
  // are dropped and the others are joined with " · ".
  auto point = point_from_line_group({"  - 2. **Budget**", "approved", "  ", "for May"});
  ASSERT_TRUE(point);
  EXPECT_EQ((*point)["title"], "Budget");
  EXPECT_EQ((*point)["points"][0]["text"], "approved · for May");
  EXPECT_FALSE(point_from_line_group({"Budget"}));  // no detail, no point

  std::vector<MarkdownBlock<>> out;
  // A block in which every entry is flagged is dropped, but the pending block is emptied all the
  // same, so the next block starts clean.
  PendingMarkdownBlock<> all_flagged{{{Value("a"), true}, {Value("b"), true}}, "x", 1};
  close_markdown_block(all_flagged, out, 3);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(all_flagged.entries.empty());
  EXPECT_TRUE(all_flagged.label.empty());
  // One entry is too few for a block, even though it is not flagged.
  PendingMarkdownBlock<> single{{{Value("a"), false}}, "x", 1};
  close_markdown_block(single, out, 2);
  EXPECT_TRUE(out.empty());
  // A single unflagged entry among two keeps the block, and the flagged one is stored along with
  // it. first_line comes from the pending block, end_line from the argument.
  PendingMarkdownBlock<> kept{{{Value("a"), true}, {Value("b"), false}}, "Risks", 4};
  close_markdown_block(kept, out, 7);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].projections, (std::vector<Value>{Value("a"), Value("b")}));
  EXPECT_EQ(out[0].label, "Risks");
  EXPECT_EQ(out[0].first_line, 4u);
  EXPECT_EQ(out[0].end_line, 7u);
  EXPECT_TRUE(kept.entries.empty() && kept.label.empty());
}

TEST(SupportRoutines, PointLeadsDropARepeatedLeadOnlyForTheDedupVersion) {
  // Case and runs of blanks are ignored when the lead is compared with the start of the detail. A
  // lead that is dropped or not a string becomes an empty string, so the results stay aligned with
  // the points.
  const std::vector<Value> points = {Value{{"point", "  Budget   review "}, {"detail", "budget REVIEW: approved"}},
                                     Value{{"point", "Hiring"}, {"detail", "Paused"}}, Value{{"point", 3}}};
  EXPECT_EQ(point_lead(points, "summary-document-v6.0"), (std::vector<std::string>{"", "Hiring", ""}));
  EXPECT_EQ(point_lead(points, "summary-document-v5.0"), (std::vector<std::string>{"Budget review", "Hiring", ""}));
}

TEST(SupportRoutines, TextsBySourcesCardsEntriesNeighboursAndTextOrder) {
  // Keys are sorted id lists, so {5, 2} and {2, 5} are one key and the later text replaces
  // "first". Nested points are indexed too; entries without usable ids are not.
  const std::vector<Value> items = {
      Value{{"detail", "first"}, {"source_ids", {5, 2}}, {"points", {{{"text", "p"}, {"source_ids", {7}}}, {{"text", "q"}, {"source_ids", {"x"}}}}}},
      Value{{"detail", "later"}, {"source_ids", {2, 5}}},
      Value{{"detail", "none"}}};
  const auto texts = index_texts_by_sources(items);
  EXPECT_EQ(texts, (std::map<std::vector<uint64_t>, std::string>{{{2, 5}, "later"}, {{7}, "p"}}));

  const auto points = card_to_point({Value{{"title", "Plan"}, {"points", {{{"text", "a"}}, {{"text", 1}}, {{"text", "b"}}}}}});
  EXPECT_EQ(points, (std::vector<Value>{Value{{"point", "Plan"}, {"detail", "a b"}}}));

  const std::vector<TextEntry> table = {{"a", "b", "c"}, {"d", "e", "f"}};
  // Entries follow the order of the indices, and a repeated index repeats its entry.
  EXPECT_EQ(select_entries({1, 0, 1}, table), (std::vector<TextEntry>{table[1], table[0], table[1]}));

  std::set<uint64_t> taken = {1, 2};
  const std::map<uint64_t, std::vector<uint64_t>> neighbours = {{1, {2}}, {2, {1, 3}}, {3, {2, 4}}};
  // The neighbours of 1 and 2 are searched for one not yet taken: 3 is found, returned and added
  // to the set. The second call finds nothing, because 4 borders on 3 and 3 is not in the starting
  // list.
  EXPECT_EQ(expand_neighbours({1, 2}, neighbours, taken), 3u);
  EXPECT_TRUE(taken.contains(3));
  EXPECT_EQ(expand_neighbours({1, 2}, neighbours, taken), std::nullopt);

  // Upper case sorts before lower case, as in byte order, and equal texts are both kept.
  EXPECT_EQ(sort_by_text({Value("b"), Value("B"), Value("a"), Value("b")}),
            (std::vector<Value>{Value("B"), Value("a"), Value("b"), Value("b")}));
}

}  // namespace
}  // namespace summary_generation
