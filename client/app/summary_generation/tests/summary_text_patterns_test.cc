/*
 * Pins what each shared regular expression accepts, rejects and captures, using short English,
 * Chinese and Russian samples. Small helpers run a lazily built pattern and turn its result into
 * plain strings, so that a test line reads as input and expected output. Engine errors and missing
 * matches are separate outcomes, and most helpers report the first as a test failure. The
 * replacement strings that belong to certain patterns are tested together with them, since neither
 * is useful alone. The last test covers the stop-word list.
 */
#include "summary_generation/summary_text_patterns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

// An engine error marks the test as failed and yields an empty string, so the remaining rows of a
// table still run.
std::string replace_all(const core::LazyRegex& re, std::string_view s, std::string_view with) {
  auto r = re->replace_all(s, with);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// The replacement is empty, so this deletes the first match and keeps the rest of the text.
std::string replace_first(const core::LazyRegex& re, std::string_view s) {
  auto r = re->replace_first(s, "");
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Group texts of the first match, or nothing when there is none.
std::optional<std::vector<std::string>> groups(const core::LazyRegex& re, std::string_view s) {
  auto m = re->find(s);
  EXPECT_TRUE(m.has_value());
  // Two layers: m itself is empty on an engine error, *m is empty when the text has no match.
  if (!m || !*m) return std::nullopt;
  std::vector<std::string> out;
  // Group 0 is the whole match, so at(1) in the tests is the first capture.
  for (size_t g = 0; g < (*m)->size(); ++g) out.emplace_back((*m)->group(g));
  return out;
}

std::vector<std::string> tokens(const core::LazyRegex& re, std::string_view s) {
  std::vector<std::string> out;
  auto found = re->find_all(s);
  EXPECT_TRUE(found.has_value());
  for (const auto& m : *found) out.emplace_back(m.group(0));
  return out;
}

bool matches(const core::LazyRegex& re, std::string_view s) { return *re->is_match(s); }

TEST(SummaryTextPatterns, AllThirtySixCompileAndKeepTheirNames) {
  auto all = summary_text_patterns();
  ASSERT_EQ(all.size(), 36u);
  // First and last names pin the order of the table as well as its ends.
  EXPECT_EQ(all.front().name, "REASONING_MARKUP_PATTERN");
  EXPECT_EQ(all.back().name, "FURTHER_ITEMS_PATTERN");
  // get() hands out the compiled regex, so the loop forces every lazy pattern in the table to be
  // built.
  for (const auto& p : all) EXPECT_GE(p.pattern->get().capture_count(), 0u) << p.name;
}

// A closed block goes together with its contents; an unclosed <think> or [INST] takes everything
// up to the end, so "<think>unfinished plan" leaves just the line feed. A lone closing token is
// replaced by itself, and the blank after [/INST] stays in the answer.
TEST(SummaryTextPatterns, ReasoningMarkupBecomesOneLineFeed) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<think>plan</think>Result", "\nResult"},
      {"<think>unfinished plan", "\n"},
      {"<reasoning kind=\"x\">a\nb</reasoning >ok", "\nok"},
      {"<|im_end|>", "\n"},
      {"[/INST]", "\n"},
      {"[INST] do x [/INST] Answer", "\n Answer"},
      {"[INST] never closed", "\n"},
      {"<THINK>x</THINK>y", "\ny"},
      {"plain answer", "plain answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(REASONING_MARKUP_PATTERN, c.in, "\n"), c.out) << c.in;
}

TEST(SummaryTextPatterns, MarkdownReaderPatterns) {
  // Group 1 is the label without its stars and group 2 the value. This pattern is tried with the
  // colon inside the bold text, the next one with a separator after it: a dash, a colon or a
  // full-width colon.
  EXPECT_EQ(groups(BOLD_COLON_LABEL_PATTERN, "**Owner:** Alice"),
            (std::vector<std::string>{"**Owner:** Alice", "Owner", "Alice"}));
  EXPECT_EQ(groups(BOLD_LABEL_PATTERN, "**Owner** — Alice"),
            (std::vector<std::string>{"**Owner** — Alice", "Owner", "Alice"}));
  EXPECT_EQ(groups(BOLD_LABEL_PATTERN, "**Due**：Friday")->at(2), "Friday");
  // "$" is the end of the whole input: a value followed by another line is no label line.
  EXPECT_FALSE(matches(BOLD_LABEL_PATTERN, "**Owner**: Alice\nmore"));
  EXPECT_EQ(groups(MARKDOWN_HEADING_PATTERN, "## Next steps  ")->at(1), "Next steps");
  // Markdown headings stop at six signs, so a line with seven is ordinary text.
  EXPECT_FALSE(matches(MARKDOWN_HEADING_PATTERN, "####### seven"));
  // LIST_ITEM_PATTERN wants the marker at the very start, so an indented item fails;
  // BULLET_LINE_PATTERN below accepts the indent.
  EXPECT_FALSE(matches(LIST_ITEM_PATTERN, "  - item"));
  EXPECT_EQ(groups(BULLET_LINE_PATTERN, "  - item")->at(1), "item");
  EXPECT_EQ(groups(LIST_ITEM_PATTERN, "12) twelfth ")->at(1), "twelfth");
  EXPECT_EQ(groups(LIST_ITEM_PATTERN, "• dot")->at(1), "dot");
}

TEST(SummaryTextPatterns, ListNumberingPrefixes) {
  // Four digits are too many for a list number here, which keeps a year or a quantity at the start
  // of a line. The speaker pattern on the next line has no such limit at four digits.
  EXPECT_EQ(replace_first(LEADING_ORDINAL_PATTERN, "1234. text"), "1234. text");
  EXPECT_EQ(replace_first(SPEAKER_ORDINAL_PREFIX_PATTERN, "1234. text"), "text");
  EXPECT_EQ(replace_first(LEADING_ORDINAL_PATTERN, " 12) text"), "text");
  // Only the number at the start goes, together with the tab before it; "4." inside the text
  // stays.
  EXPECT_EQ(replace_first(NUMBERED_PREFIX_PATTERN, "\t3. a 4. b"), "a 4. b");
  // Group 1 is the dash, put back by "$1", so just the comma is lost. Both the ASCII and the
  // full-width comma are covered.
  EXPECT_EQ(replace_all(DASH_COMMA_PATTERN, "a —, b -， c", "$1"), "a — b - c");
}

// A match includes the characters next to the marks, and the replacement puts them back.
// Underscores inside a word such as snake_case_name are no emphasis, nor are stars with blanks
// around them as in "2 * 3 * 4". In "*a* *b*" the first match uses up the blank between the words,
// so the second has no left neighbour until another pass.
TEST(SummaryTextPatterns, EmphasisStrippingKeepsNeighbours) {
  struct Case {
    const core::LazyRegex* re;
    const char* in;
    const char* out;
  } cases[] = {
      {&BOLD_STAR_PATTERN, "a **b** c", "a b c"},
      {&BOLD_STAR_PATTERN, "**b**", "b"},
      {&BOLD_UNDERSCORE_PATTERN, "x __y__.", "x y."},
      {&BOLD_UNDERSCORE_PATTERN, "snake__case__name", "snake__case__name"},
      {&ITALIC_STAR_PATTERN, "an *idea* here", "an idea here"},
      {&ITALIC_STAR_PATTERN, "2 * 3 * 4", "2 * 3 * 4"},
      {&ITALIC_UNDERSCORE_PATTERN, "snake_case_name", "snake_case_name"},
      {&ITALIC_UNDERSCORE_PATTERN, "_word_", "word"},
      // Two emphasised words one character apart: one per pass.
      {&ITALIC_STAR_PATTERN, "*a* *b*", "a *b*"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(*c.re, c.in, kEmphasisReplacement), c.out) << c.in;
}

TEST(SummaryTextPatterns, TableCellCleaning) {
  // Self-closing and upper-case tags, with or without a blank before the bracket, all become "; ".
  EXPECT_EQ(replace_all(LINE_BREAK_TAG_PATTERN, "line one<br/>line two<BR >x", kLineBreakTagReplacement),
            "line one; line two; x");
  EXPECT_EQ(replace_all(MARKDOWN_LINK_PATTERN, "[docs](x)", kMarkdownLinkReplacement), "docs");
  // One pass joins the first pair; the cell cleaner repeats until nothing changes.
  std::string cell = replace_all(REPEATED_SEMICOLON_PATTERN, "a;; ;b", kRepeatedSemicolonReplacement);
  EXPECT_EQ(cell, "a; ;b");
  // The second pass sees "; ;" as a pair across the blank and leaves one semicolon.
  EXPECT_EQ(replace_all(REPEATED_SEMICOLON_PATTERN, cell, kRepeatedSemicolonReplacement), "a;b");
  // Full-width semicolons are joined as well, and the result is an ASCII one.
  EXPECT_EQ(replace_all(REPEATED_SEMICOLON_PATTERN, "a；；b", kRepeatedSemicolonReplacement), "a;b");
  EXPECT_EQ(replace_all(COLON_SEMICOLON_PATTERN, "Due: ; Friday", kColonSemicolonReplacement), "Due: Friday");
}

// The consumer's field reading: the value runs from the label's end to the next comma or semicolon.
std::string field_after(const core::LazyRegex& label, std::string_view item) {
  auto m = *label->find(item);
  // The marker text tells a missing label from a label whose value is empty.
  if (!m) return "<none>";
  // The blank after the colon must belong to the label match, since nothing trims the value:
  // "Owner: Bob" has to give "Bob", not " Bob".
  std::string_view rest = item.substr(m->span()->end);
  size_t stop = rest.find_first_of(",;");
  // Without a comma or semicolon stop is npos, and substr then takes everything to the end.
  return std::string(rest.substr(0, stop));
}

TEST(SummaryTextPatterns, ActionItemFieldLabels) {
  EXPECT_EQ(field_after(OWNER_LABEL_PATTERN, "Owner: Bob, Due: Friday"), "Bob");
  EXPECT_EQ(field_after(DUE_LABEL_PATTERN, "Owner: Bob, Due: Friday"), "Friday");
  EXPECT_EQ(field_after(OWNER_LABEL_PATTERN, "Ship it (负责人：王伟"), "王伟");
  // The part after the slash belongs to the label, so the value starts after the colon and not
  // after "Deadline".
  EXPECT_EQ(field_after(DUE_LABEL_PATTERN, "task; Deadline / ET: Monday"), "Monday");
  EXPECT_EQ(field_after(DUE_LABEL_PATTERN, "срок: завтра"), "завтра");
  EXPECT_EQ(field_after(PERSON_LABEL_PATTERN, "  Team lead: Ann"), "Ann");
  EXPECT_EQ(field_after(PERSON_LABEL_PATTERN, "x Team lead: Ann"), "<none>");  // start of line only
  EXPECT_EQ(field_after(DATE_LABEL_PATTERN, "日期：周五"), "周五");
  EXPECT_EQ(field_after(STATUS_LABEL_PATTERN, "Status: open"), "open");
  EXPECT_EQ(field_after(ACTION_LABEL_PATTERN, "Next steps: call"), "call");
  EXPECT_EQ(field_after(ACTION_LABEL_PATTERN, "行动项：复盘"), "复盘");
  // A generic label may start in the middle of a line, after a comma, and may consist of several
  // words.
  EXPECT_TRUE(matches(GENERIC_LABEL_PATTERN, "do this, Follow up by: x"));
  EXPECT_FALSE(matches(GENERIC_LABEL_PATTERN, "no label here"));
  EXPECT_TRUE(matches(FIELD_BOUNDARY_LABEL_PATTERN, "Bob 截止日期: 周五"));
  EXPECT_FALSE(matches(FIELD_BOUNDARY_LABEL_PATTERN, "Bob 截: 周五"));  // one ideograph is too short
}

TEST(SummaryTextPatterns, FactTokens) {
  // Grouping commas, decimals, the percent sign and the Chinese unit all stay in one token, so
  // "$1,200" is not split into 1 and 200.
  EXPECT_EQ(tokens(NUMBER_TOKEN_PATTERN, "rose 12.5% to $1,200 and 3万元"),
            (std::vector<std::string>{"12.5%", " $1,200", "3万元"}));  // a leading currency takes the blank before it
  // The first sign is the Unicode minus, not a hyphen; it is kept in the token.
  EXPECT_EQ(tokens(NUMBER_TOKEN_PATTERN, "−5 and USD 7 and 1e3"),
            (std::vector<std::string>{"−5", " USD 7", "1e3"}));
  EXPECT_EQ(tokens(NUMBER_TOKEN_PATTERN, "１２"), (std::vector<std::string>{"１２"}));  // full-width digits
  // A hyphen or an apostrophe joins two capitalised parts into one name.
  EXPECT_EQ(tokens(CAPITALISED_NAME_PATTERN, "Mary-Jane met O'Brien today"),
            (std::vector<std::string>{"Mary-Jane", "O'Brien"}));
  // The quoted text lands in a group that depends on the quote style: 1 for straight double, 2 for
  // curly single and 3 for straight single quotes. A caller must look at the group that took part.
  EXPECT_EQ(groups(QUOTED_TEXT_PATTERN, "he said \"hello\"")->at(1), "hello");
  EXPECT_EQ(groups(QUOTED_TEXT_PATTERN, "she said ‘yes’")->at(2), "yes");
  EXPECT_EQ(groups(QUOTED_TEXT_PATTERN, "it is 'don't stop' now")->at(3), "don't stop");
  // An apostrophe between letters neither opens nor closes a quotation, which is also why "don't"
  // above does not end its quote early.
  EXPECT_FALSE(matches(QUOTED_TEXT_PATTERN, "don't won't"));
  EXPECT_FALSE(matches(QUOTED_TEXT_PATTERN, "\"split\nline\""));
  EXPECT_TRUE(matches(CONDITION_WORD_PATTERN, "Only UNLESS approved"));
  // Latin words count only when whole: "not" inside "knot" or "notable" is no condition. The
  // Chinese word on the next line is found with other characters directly after it.
  EXPECT_FALSE(matches(CONDITION_WORD_PATTERN, "knot notable"));
  EXPECT_TRUE(matches(CONDITION_WORD_PATTERN, "如果下雨"));
  EXPECT_EQ(tokens(CURRENCY_MENTION_PATTERN, "5 Euros, ¥3, 人民币"),
            (std::vector<std::string>{"Euros", "¥", "人民币"}));
  // The same whole-word rule keeps "yen" from matching inside "yenta", and "Mon" inside "Monsoon"
  // below.
  EXPECT_FALSE(matches(CURRENCY_MENTION_PATTERN, "yenta"));
  EXPECT_EQ(tokens(WEEKDAY_PATTERN, "Tuesday or thurs, 星期三, в среду"),
            (std::vector<std::string>{"Tuesday", "thurs", "星期三", "среду"}));
  EXPECT_FALSE(matches(WEEKDAY_PATTERN, "Monsoon"));
}

TEST(SummaryTextPatterns, OtherChecks) {
  EXPECT_TRUE(matches(NO_ACTIONS_STATEMENT_PATTERN, "We have no pending action items"));
  // Up to four words may stand between "no" and "action items": a b c d passes, and a fifth word
  // on the next line breaks the match.
  EXPECT_TRUE(matches(NO_ACTIONS_STATEMENT_PATTERN, "no a b c d action items"));
  EXPECT_FALSE(matches(NO_ACTIONS_STATEMENT_PATTERN, "no a b c d e action items"));
  EXPECT_TRUE(matches(NO_ACTIONS_STATEMENT_PATTERN, "暂无明确待办"));
  EXPECT_TRUE(matches(NO_ACTIONS_STATEMENT_PATTERN, "нет новых задач"));
  EXPECT_TRUE(matches(SPEAKER_NUMBER_PATTERN, "SPEAKER 2 said"));
  EXPECT_FALSE(matches(SPEAKER_NUMBER_PATTERN, "speaker two"));
  EXPECT_TRUE(matches(FURTHER_ITEMS_PATTERN, "other items"));
  EXPECT_TRUE(matches(FURTHER_ITEMS_PATTERN, "其他事项"));
  // "other" must begin a word, so "another" does not count.
  EXPECT_FALSE(matches(FURTHER_ITEMS_PATTERN, "another"));
  // The stars around the label stay out of the group, and a dash can end a label just as a colon
  // does.
  EXPECT_EQ(groups(LINE_LABEL_PATTERN, "**Key points**: x")->at(1), "Key points");
  EXPECT_EQ(groups(LINE_LABEL_PATTERN, "  Owner - Ann")->at(1), "Owner");
}

TEST(SummaryStopWords, WholeLowerCaseWordsOnly) {
  // The exact size means that adding or removing a stop word has to be reflected here.
  EXPECT_EQ(summary_stop_words().size(), 108u);
  EXPECT_TRUE(is_summary_stop_word("we"));
  EXPECT_TRUE(is_summary_stop_word("e"));
  EXPECT_FALSE(is_summary_stop_word("twelve"));
  // Matching is case-sensitive, so a caller has to lower-case a word before asking.
  EXPECT_FALSE(is_summary_stop_word("The"));
  EXPECT_FALSE(is_summary_stop_word(""));
}

}  // namespace
}  // namespace summary_generation
