// Text tests of the summary toolkit: similarity and facts, no-action texts, field splitting,
// point utilities. Cases in English, Chinese and Russian.
#include <gtest/gtest.h>

#include "summary_generation/action_text_checks.h"
#include "summary_generation/point_utilities.h"
#include "summary_generation/summary_text_patterns.h"
#include "summary_generation/text_similarity.h"

namespace summary_generation {
namespace text_checks_test {

using core::json::Value;
using Facts = std::set<std::string>;

}  // namespace text_checks_test

void PrintTo(const ActionItemFields& f, std::ostream* os) {
  *os << "{" << f.statement << " | " << f.owner.value_or("<none>") << " | " << f.due.value_or("<none>") << "}";
}

namespace text_checks_test {

TEST(TextSimilarity, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool similar;
  };
  // Case and punctuation do not count, but texts as short as "Budget" and "Budgets" must be equal
  // once cleaned. Two empty texts, or two that shrink to a single letter, are not similar although
  // they are equal.
  const Case cases[] = {
      {"", "", false},
      {"A.", "a!", false},
      {"Budget: 5 items.", "budget 5 items", true},
      {"Budget", "Budget!", true},
      {"Budget", "Budgets", false},  // short texts must match exactly
      {"The team approved the marketing budget", "the team approved the marketing budget today", true},
      {"The team approved the marketing budget", "Alice rejected every hiring plan", false},
      {"团队批准了市场预算并安排了后续工作", "团队批准了市场预算并安排后续工作", true},
      {"Команда утвердила бюджет на маркетинг", "команда утвердила бюджет на маркетинг!", true},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_similar(c.a, c.b), c.similar) << c.a << " | " << c.b;
  // Eleven bigrams in the smaller set: only identical sets count.
  EXPECT_EQ(text_bigrams("abcdefghijkl").size(), 11u);
  // Ten of the eleven bigrams are shared and only the last differs, which is still not enough at
  // this length. The next line shows that case alone makes no difference.
  EXPECT_FALSE(texts_similar("abcdefghijkl", "abcdefghijkX"));
  EXPECT_TRUE(texts_similar("abcdefghijkl", "ABCDEFGHIJKL"));
}

TEST(ProtectedFacts, Table) {
  struct Case {
    const char* text;
    Facts facts;
  };
  // Each fact is a kind, a colon and the text, and one passage may yield several: "USD 1,200" is a
  // number, a name and a currency. Blanks inside a number go, so "3.5 %" and "3.5%" give the same
  // fact, while the comma in "3,5" is not turned into a dot. A quotation that runs over a line
  // break gives none.
  const Case cases[] = {
      {"", {}},
      {"USD 1,200", {"number:USD1,200", "name:USD", "currency:USD"}},
      {"If the budget", {"condition:if", "name:If"}},
      {"3.5 %", {"number:3.5%"}},
      {"3.5%", {"number:3.5%"}},
      {"3,5", {"number:3,5"}},
      {"“a\nb”", {}},
      {"He said “ship  it  now”", {"name:He", "quote:ship it now"}},
      {"预算不超过5万元", {"condition:不", "number:5万元"}},
      {"Не позже 5 мая", {"number:5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(protected_facts(c.text), c.facts) << c.text;
  // Blanks and punctuation are dropped and letters lower-cased, but the comma inside 1,200
  // survives as part of the number.
  EXPECT_EQ(point_title_key("Budget: 1,200 USD!"), "budget1,200usd");
  EXPECT_EQ(point_title_key("Topic — A/B"), "topicab");
}

TEST(ActionPhrasing, PlaceholdersInThreeLanguages) {
  struct Case {
    const char* text;
    bool placeholder;
  };
  // The wording after the label matters: "No action items." is a placeholder, but the same words
  // followed by a real task are not. Empty text counts as a placeholder, and a text that merely
  // mentions tasks does not.
  const Case cases[] = {
      {"No action items.", true},
      {"None identified!", true},
      {"No action items: Bob will send the deck", false},
      {"Nothing assigned", true},
      {"无行动项。", true},
      {"Nothing：", true},
      {"There were no tasks assigned", true},
      {"Notes on the task list", false},
      {"本次会议没有待办事项", true},
      {"我们会跟进任务", false},
      {"Задачи не определены", true},
      {"Назначить задачи", false},
      {"", true},
      {"n/a", true},
      {"We'll review the task", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_no_action_placeholder(c.text), c.placeholder) << c.text;
  EXPECT_TRUE(has_action_phrasing("We'll review the task"));
  // The curly apostrophe is accepted like the straight one in the line above.
  EXPECT_TRUE(has_action_phrasing("We\u2019ll review"));
  EXPECT_TRUE(has_action_phrasing("我们要跟进"));
  // The character 要 marks an intention in the line above but is only part of the word 重要 here, so
  // it must not count. The same goes for 将 inside 将来 below.
  EXPECT_FALSE(has_action_phrasing("这很重要"));
  EXPECT_FALSE(has_action_phrasing("将来再说"));
}

TEST(ActionPhrasing, NoActionStatementsAndNoneValues) {
  EXPECT_TRUE(is_no_action_statement(""));
  // The value behind a bold label is what gets judged: "n/a" means that there is nothing to do.
  EXPECT_TRUE(is_no_action_statement("**Owner:** n/a"));
  EXPECT_TRUE(is_no_action_statement("No action items were identified."));
  EXPECT_TRUE(is_no_action_statement("没有明确的待办事项"));
  EXPECT_TRUE(is_no_action_statement("Нет назначенных задач"));
  EXPECT_FALSE(is_no_action_statement("Alice sends the budget by Friday"));
  EXPECT_TRUE(is_none_value("Actions: none."));
  EXPECT_TRUE(is_none_value("暂无"));
  EXPECT_FALSE(is_none_value("Send the deck"));
  // A denial that speaks of "other" tasks implies that some were named before, so it is told apart
  // from a plain "No tasks".
  EXPECT_TRUE(mentions_other_items("No other tasks"));
  EXPECT_TRUE(mentions_other_items("其他事项"));
  EXPECT_FALSE(mentions_other_items("No tasks"));
  EXPECT_EQ(value_after_label(" Owner : Alice "), "Alice");
  // A label with nothing after it gives no value at all rather than an empty string.
  EXPECT_EQ(value_after_label("Owner:"), std::nullopt);
}

TEST(ActionFields, SplittingTable) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> names;
    ActionItemFields fields;
  };
  // A comma ends a value unless it stands in brackets: "March 3, 2025" gives the due date "March
  // 3", while "(3, 4) March" stays whole. A first line that is a person becomes the owner when a
  // task line follows; "Alice (lead)" is recognised through the names list, whereas "Budget
  // review" is no person and stays in the statement. An empty "Owner: ;" leaves the field open for
  // the later "Lead: Carol", and a status line is dropped.
  const Case cases[] = {
      {{"Send the deck. Owner: Alice (PM), Due: Friday"}, {}, {"Send the deck.", "Alice (PM)", "Friday"}},
      {{"Fix the build (Owner: Bob)"}, {}, {"Fix the build", "Bob", std::nullopt}},
      {{"Plan release. Due: March 3, 2025"}, {}, {"Plan release., 2025", std::nullopt, "March 3"}},
      {{"Plan release. Due: (3, 4) March"}, {}, {"Plan release.", std::nullopt, "(3, 4) March"}},
      {{"大家", "任务：整理会议纪要"}, {}, {"整理会议纪要", "大家", std::nullopt}},
      {{"Alice (lead)", "Task: send the deck"}, {"Alice"}, {"send the deck", "Alice", std::nullopt}},
      {{"Budget review", "Task: approve the plan"}, {}, {"Budget review; Task: approve the plan", std::nullopt, std::nullopt}},
      {{"Ship it", "Status: done"}, {}, {"Ship it", std::nullopt, std::nullopt}},
      {{"Ship it. Owner: ;", "Lead: Carol"}, {}, {"Ship it.", "Carol", std::nullopt}},
      {{"Подготовить отчёт", "Срок: пятница"}, {}, {"Подготовить отчёт", std::nullopt, "пятница"}},
      {{"准备预算", "截止日期：周五"}, {}, {"准备预算", std::nullopt, "周五"}},
  };
  for (const auto& c : cases) {
    // The table is const, so each call gets its own copy of the lines.
    auto lines = c.lines;
    EXPECT_EQ(split_action_item_fields(lines, c.names), c.fields) << c.lines.front();
  }
  EXPECT_EQ(drop_comma_after_dash("2024 — , Friday"), "2024 — Friday");
  EXPECT_EQ(strip_trailing_parentheticals("Alice (lead) (PM)"), "Alice");
  // Text that is nothing but a bracketed part ends up empty, so a caller has to expect an empty
  // name.
  EXPECT_EQ(strip_trailing_parentheticals("(PM)"), "");
  // List dashes and trailing commas are trimmed from each line first; lines that are empty or only
  // a dash then vanish without leaving a stray separator.
  EXPECT_EQ(join_item_lines({" - first, ", "", "—", "second"}), "first; second");
  // Several cleaning steps meet here: the tag becomes "; ", the link keeps its text, the backticks
  // go, ";;" shrinks to one semicolon and the semicolon after "d:" disappears.
  EXPECT_EQ(clean_cell_text("a<br>b [x](http://y) `c`;; d:  ;e"), "a; b x c; d: e");
}

TEST(PointUtilities, SourcesAndEvidence) {
  // Only source 4 has a usable start: 5 is negative, 6 is infinite and 9 is not in the map.
  SegmentStarts starts{{4, 12.5}, {5, -3.0}, {6, std::numeric_limits<double>::infinity()}};
  // The call returns a start time, not ids. It passes over the unknown 9 and takes 12.5 from
  // source 4; when no listed source has a usable start, the result is empty.
  EXPECT_EQ(source_ids_of(Value{{"source_ids", {9, 4}}}, starts), 12.5);
  EXPECT_EQ(source_ids_of(Value{{"source_ids", {5, 6, 9}}}, starts), std::nullopt);
  EXPECT_EQ(sorted_source_ids(Value{{"source_ids", {5, 3, 5}}}), (std::vector<uint64_t>{3, 5}));
  // One entry of the wrong type voids the whole list instead of being skipped, and an empty list
  // is likewise no result.
  EXPECT_EQ(sorted_source_ids(Value{{"source_ids", {5, "3"}}}), std::nullopt);
  EXPECT_EQ(sorted_source_ids(Value{{"source_ids", Value::array()}}), std::nullopt);
  // The second argument holds the ids that may be cited. 2 is among them and 3 is not, so the
  // message names 3.
  auto missing = correction_evidence_ids(Value{{"source_ids", {2, 3}}}, {2});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Correction evidence refers to unavailable source 3");
  // A fraction is refused with the same message as a value that is not a number, not rounded to a
  // neighbouring id.
  auto fraction = correction_evidence_ids(Value{{"source_ids", {2.5}}}, {2});
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().message, "Correction evidence IDs must be numeric");
  EXPECT_EQ(correction_evidence_ids(Value::object(), {}).error().message,
            "Correction evidence must contain a source_ids array");
}

TEST(PointUtilities, TaskMarkupTopicAndEmphasis) {
  // Brackets count as a task box when they are ticked or blank, or when empty ones directly follow
  // a list marker as in "- []". The second list holds near misses: a link, empty brackets within a
  // sentence, an unopened "x]" and a source marker.
  for (const char* yes : {"- [ ] follow up", "Done [x]", "- []", "[note] [x]", "☑ done", "1. [✓] ok"})
    EXPECT_TRUE(has_task_markup(yes)) << yes;
  for (const char* no : {"see [notes](url)", "a list with [] inside", "[note] x]", "[S3] cited"})
    EXPECT_FALSE(has_task_markup(no)) << no;
  EXPECT_EQ(strip_topic_label("Topic: Budget"), "Budget");
  EXPECT_EQ(strip_topic_label("主题：预算"), "预算");
  EXPECT_EQ(strip_topic_label("Тема: бюджет"), "бюджет");
  // The label is removed only at the start of the text.
  EXPECT_EQ(strip_topic_label("Budget topic: x"), "Budget topic: x");
  struct Case {
    const char* in;
    const char* out;
  };
  // Double marks are also removed when one side is missing, as in "**Heading" and "Trailing**".
  // Identifier-like text is kept: "__init__" and "**init" stay as they are, while the capitalised
  // "__Key__" loses its marks.
  const Case emphasis[] = {
      {"**Important** note", "Important note"}, {"__init__ method", "__init__ method"}, {"__Key__ point", "Key point"},
      {"**Heading", "Heading"},                 {"**init", "**init"},                   {"an *italic* word", "an italic word"},
      {"snake_case_name", "snake_case_name"},   {"Trailing**  ", "Trailing"},
  };
  for (const auto& c : emphasis) EXPECT_EQ(strip_markdown_emphasis(c.in), c.out) << c.in;
}

TEST(PointUtilities, CardsAndContentLines) {
  // A title or a body that merely says "none" gives no card, and neither does a blank body. An
  // empty title is allowed, as the card built below shows.
  EXPECT_FALSE(project_points_with_sources("n/a", "Body"));
  EXPECT_FALSE(project_points_with_sources("Title", "none"));
  EXPECT_FALSE(project_points_with_sources("Title", "  "));
  auto card = project_points_with_sources("", "Budget  approved");
  ASSERT_TRUE(card);
  // Comparing the written text also pins the key order and shows that source_ids is present as an
  // empty array when the point has no sources.
  EXPECT_EQ(core::json::write_compact(*card), R"({"points":[{"source_ids":[],"text":"Budget approved"}],"title":""})");
  // The heading line and the carriage return are dropped; "##x" has no blank after its signs and
  // therefore counts as content.
  EXPECT_EQ(content_lines("## H\r\nline\n##x\n"), (std::vector<std::string>{"line", "##x"}));
}

TEST(SummaryPatterns, EachIsCompiledOnceAndShared) {
  // The toolkit's patterns are the process-wide lazily built ones: using them twice builds nothing new.
  (void)protected_facts("USD 5");
  // The address is taken after the first use and compared after a second one with other text; a
  // rebuilt pattern could show up as a different object.
  const core::Regex* first = &NUMBER_TOKEN_PATTERN.get();
  (void)protected_facts("EUR 7");
  EXPECT_EQ(first, &NUMBER_TOKEN_PATTERN.get());
  EXPECT_TRUE(NUMBER_TOKEN_PATTERN.built());
}

}  // namespace text_checks_test
}  // namespace summary_generation
