/*
 * Defines the regular expressions that recognise reasoning markup, numbers, names, quotes,
 * Markdown and English, Chinese and Russian field labels in summary text, and a set of English
 * stop words. All patterns are built with the same options and listed by name in
 * summary_text_patterns. Many keep the useful part in a numbered group, so adding or reordering
 * groups changes what a reader of that group gets.
 */
#include "summary_generation/summary_text_patterns.h"

#include <array>

namespace summary_generation {
// A tag that is never closed matches to the end of the text, and any of the four closing names
// ends any opening one: "<think>a</analysis>b" leaves just "b" outside the match.
const core::LazyRegex REASONING_MARKUP_PATTERN(
    R"re((?is)<(?:think|thinking|reasoning|analysis)(?:\s[^>]*)?>.*?(?:</(?:think|thinking|reasoning|analysis)\s*>|\z)|\[INST\].*?(?:\[/INST\]|\z)|<\|[^>\r\n]*\|>|\[/INST\])re",
    core::kBuiltinRegexOptions, kBundledPattern);
// Sign, currency and unit belong to the token: "USD 1,200.50" is one match. 万, 亿 and 千 count only
// before a currency word, so "3万元" matches whole but "3万" yields "3".
const core::LazyRegex NUMBER_TOKEN_PATTERN(
    R"re((?ix)(?:[+\-−]?\s*(?:\p{Sc}|USD|EUR|JPY|CNY|RMB|GBP|RUB|CHF|CAD|AUD|HKD)\s*)?[+\-−]?(?:\d+(?:[.,]\d+)*|\.\d+)(?:[eE][+\-]?\d+)?(?:\s*(?:[%‰％٪]|\p{Sc}|(?:万|亿|千)?(?:美元|欧元|英镑|日元|人民币|港元|卢布|加元|澳元|元)|USD|EUR|JPY|CNY|RMB|GBP|RUB|CHF|CAD|AUD|HKD))?)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex CAPITALISED_NAME_PATTERN(
    R"re(\b[A-Z][A-Za-z0-9]*(?:[-'][A-Za-z0-9]+)*\b)re",
    core::kBuiltinRegexOptions, kBundledPattern);
// The quoted text is in group 1, 2 or 3 according to the kind of quote. A straight single quote
// opens a quote only where no letter or digit stands before it, and one followed by a letter may
// stay inside: "'don't go'" gives "don't go" in group 3.
const core::LazyRegex QUOTED_TEXT_PATTERN(
    R"re(["“]([^"”\r\n]+)["”]|‘([^’\r\n]+)’|(?:^|[^\p{L}\p{N}])'((?:[^'\r\n]|'\p{L})+)')re",
    core::kBuiltinRegexOptions, kBundledPattern);
// The Chinese words stand outside the \b group because Chinese is written without spaces, so a
// word often has no boundary beside it.
const core::LazyRegex CONDITION_WORD_PATTERN(
    R"re((?i)\b(?:if|unless|only|not|never|no|without|except|before|after|until|when|whenever|must|may|might|should|shall|cannot)\b|如果|除非|只有|仅当|不|未|无|仅|只|必须|可能|否则|前提)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex CURRENCY_MENTION_PATTERN(
    R"re((?i)\p{Sc}|\b(?:USD|EUR|JPY|CNY|RMB|GBP|RUB|CHF|CAD|AUD|HKD|dollars?|euros?|yen|yuan|pounds?|rubles?)\b|美元|欧元|英镑|日元|人民币|港元|卢布|加元|澳元)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex WEEKDAY_PATTERN(
    R"re((?ix)\b(?:mon|tues?|wed(?:nes)?|thur?s?|fri|sat(?:ur)?|sun)(?:day)?\b|(?:星期|周|礼拜)[一二三四五六日天]|\b(?:понедельник|вторник|сред[ауы]|четверг|пятниц[ауы]|суббот[ауы]|воскресенье)\b)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex MARKDOWN_HEADING_PATTERN(
    R"re(^#{1,6}\s+(.*\S)\s*$)re",
    core::kBuiltinRegexOptions, kBundledPattern);
// Takes the colon or dash after the bold marks, as in "**Owner**: Ann"; the next pattern takes a
// colon inside them, as in "**Owner:** Ann". In both, group 1 is the label and group 2 the rest.
const core::LazyRegex BOLD_LABEL_PATTERN(
    R"re(^\*\*([^*]+?)\*\*\s*(?::|：|—|–|-)\s*(.*)$)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex BOLD_COLON_LABEL_PATTERN(
    R"re(^\*\*([^*]+?)\s*[:：]\s*\*\*\s*(.*)$)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex LIST_ITEM_PATTERN(
    R"re(^(?:[-*+•]|\d+[.)])\s+(.*\S)\s*$)re",
    core::kBuiltinRegexOptions, kBundledPattern);
// Groups 1 and 3 hold the characters beside the span, which are part of the match, so a
// replacement must write them back: "(**x**)" becomes "(x)" from all three groups. A letter or
// digit on either side prevents the match. The next three patterns use the same groups.
const core::LazyRegex BOLD_STAR_PATTERN(
    R"re((^|[^\p{L}\p{N}_*])\*\*([^*]+?)\*\*([^\p{L}\p{N}_*]|$))re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex BOLD_UNDERSCORE_PATTERN(
    R"re((^|[^\p{L}\p{N}_])__(.+?)__([^\p{L}\p{N}_]|$))re",
    core::kBuiltinRegexOptions, kBundledPattern);
// The first inner character may not be white space, which keeps "2 * 3 * 4" from reading as
// italics.
const core::LazyRegex ITALIC_STAR_PATTERN(
    R"re((^|[^\p{L}\p{N}_*])\*([^*\s][^*]*?)\*([^\p{L}\p{N}_*]|$))re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex ITALIC_UNDERSCORE_PATTERN(
    R"re((^|[^\p{L}\p{N}_])_([^_\s][^_]*?)_([^\p{L}\p{N}_]|$))re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex LINE_BREAK_TAG_PATTERN(
    R"re((?i)<br\s*/?>)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex MARKDOWN_LINK_PATTERN(
    R"re(\[([^\]]*)\]\([^)]*\))re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex REPEATED_SEMICOLON_PATTERN(
    R"re([;；]\s*[;；]+)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex COLON_SEMICOLON_PATTERN(
    R"re([:：]\s*;\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
// At most three digits, so "12. Plan" has an ordinal while a line starting "2024. " does not.
const core::LazyRegex LEADING_ORDINAL_PATTERN(
    R"re(^\s*\d{1,3}[.)]\s+)re",
    core::kBuiltinRegexOptions, kBundledPattern);
// Only spaces and tabs are allowed around the number, so the match cannot run over a line break as
// \s could.
const core::LazyRegex NUMBERED_PREFIX_PATTERN(
    R"re(^[ \t]*[0-9]+[.)][ \t]+)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex SPEAKER_ORDINAL_PREFIX_PATTERN(
    R"re(^\s*[0-9]+[.)]\s+)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex BULLET_LINE_PATTERN(
    R"re(^\s*(?:[-*+•]|\d+[.)])\s+(.*\S)\s*$)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex DASH_COMMA_PATTERN(
    R"re(([-\u{2010}-\u{2015}])\s*[,，])re",
    core::kBuiltinRegexOptions, kBundledPattern);
// The label may follow a separator inside a line, and the match runs through the colon and the
// spaces after it, so the value starts where the match ends: in "Send draft; Owner: Ann" that is
// "Ann".
const core::LazyRegex OWNER_LABEL_PATTERN(
    R"re((?i)(?:^|[\s;,(\[。！？；，、])\s*(owners?|responsible(?: party)?|person responsible|assignees?|assigned to|assigned|who|负责人|责任人|ответственный|исполнитель)\s*[:：]\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex PERSON_LABEL_PATTERN(
    R"re((?i)^\s*(person|party|team lead|lead|负责|执行人|谁|ответственные)\s*[:：]\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex DUE_LABEL_PATTERN(
    R"re((?i)(?:^|[\s;,(\[。！？；，、])\s*(due(?: date)?|deadlines?(?:\s*/\s*[A-Za-z]+)?|by when|completion date|target date|timelines?(?:\s*/\s*[A-Za-z]+)?|timing|timeframe|when|截止时间|截止日期|截止|期限|完成日期|到期时间|сроки?|дедлайн|когда)\s*[:：]\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex DATE_LABEL_PATTERN(
    R"re((?i)^\s*(date|时间|日期|дата)\s*[:：]\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex STATUS_LABEL_PATTERN(
    R"re((?i)^\s*(status|状态|статус|состояние)\s*[:：]\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex ACTION_LABEL_PATTERN(
    R"re((?i)^\s*(action items?|actions?|tasks?|item|items|next steps?|todo|to do|to-do|事项|任务|行动项?|待办|工作|задачи?|действие|дело|пункт)\s*[:：]\s*)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex GENERIC_LABEL_PATTERN(
    R"re((?i)(?:^|[\s;,(\[。！？；，、])\s*[A-Za-z][A-Za-z /_-]{0,30}\s*[:：])re",
    core::kBuiltinRegexOptions, kBundledPattern);
// Takes two to 21 Latin letters or spaces, or two to eight Chinese characters; "A:" alone is too
// short here but matches GENERIC_LABEL_PATTERN.
const core::LazyRegex FIELD_BOUNDARY_LABEL_PATTERN(
    R"re((?i)(?:^|[\s;,(\[。！？；，、])(?:[A-Za-z][A-Za-z ]{1,20}|[\u4e00-\u9fff]{2,8})\s*[:：])re",
    core::kBuiltinRegexOptions, kBundledPattern);
// The lazy group stops before trailing spaces and stars: "**Next step** - call" gives "Next step".
const core::LazyRegex LINE_LABEL_PATTERN(
    R"re((?i)^\s*\**\s*([A-Za-z][A-Za-z ]{1,20}?)\s*\**\s*[:\-])re",
    core::kBuiltinRegexOptions, kBundledPattern);
// Up to four words may stand between an English negation and the task noun, but no punctuation:
// "No clear next steps" matches, "No. Next steps" does not.
const core::LazyRegex NO_ACTIONS_STATEMENT_PATTERN(
    R"re((?i)(?:\b(?:no|none|nothing|not|without|never)\b(?:\s+[^\s.;:,!?，。；：！？]+){0,4}\s+(?:action\s+items?|action\s+points?|next\s+steps?|follow[- ]?ups?|to-?dos?|tasks?|assignments?|deliverables?)\b|(?:无|沒有|没有|暂无)(?:[^\s，。；;：:]{1,6}\s*){0,3}(?:待办|行动项|任务)|(?:нет|не)\s+(?:[^\s.;:,!?]+\s+){0,3}задач))re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex SPEAKER_NUMBER_PATTERN(
    R"re((?i)speaker\s*[0-9]+)re",
    core::kBuiltinRegexOptions, kBundledPattern);
const core::LazyRegex FURTHER_ITEMS_PATTERN(
    R"re((?i)\b(?:other|further|additional|more|remaining)\b|其他|其它|别的|更多|其余|剩余|друг|дополнительн)re",
    core::kBuiltinRegexOptions, kBundledPattern);

// The rows hold addresses of the globals above, not copies. A new pattern needs its own row and a
// larger array size: too many rows do not compile, and too few leave value-initialised entries at
// the end.
std::span<const NamedPattern> summary_text_patterns() {
  static const std::array<NamedPattern, 36> all{{
      {"REASONING_MARKUP_PATTERN", &REASONING_MARKUP_PATTERN},
      {"NUMBER_TOKEN_PATTERN", &NUMBER_TOKEN_PATTERN},
      {"CAPITALISED_NAME_PATTERN", &CAPITALISED_NAME_PATTERN},
      {"QUOTED_TEXT_PATTERN", &QUOTED_TEXT_PATTERN},
      {"CONDITION_WORD_PATTERN", &CONDITION_WORD_PATTERN},
      {"CURRENCY_MENTION_PATTERN", &CURRENCY_MENTION_PATTERN},
      {"WEEKDAY_PATTERN", &WEEKDAY_PATTERN},
      {"MARKDOWN_HEADING_PATTERN", &MARKDOWN_HEADING_PATTERN},
      {"BOLD_LABEL_PATTERN", &BOLD_LABEL_PATTERN},
      {"BOLD_COLON_LABEL_PATTERN", &BOLD_COLON_LABEL_PATTERN},
      {"LIST_ITEM_PATTERN", &LIST_ITEM_PATTERN},
      {"BOLD_STAR_PATTERN", &BOLD_STAR_PATTERN},
      {"BOLD_UNDERSCORE_PATTERN", &BOLD_UNDERSCORE_PATTERN},
      {"ITALIC_STAR_PATTERN", &ITALIC_STAR_PATTERN},
      {"ITALIC_UNDERSCORE_PATTERN", &ITALIC_UNDERSCORE_PATTERN},
      {"LINE_BREAK_TAG_PATTERN", &LINE_BREAK_TAG_PATTERN},
      {"MARKDOWN_LINK_PATTERN", &MARKDOWN_LINK_PATTERN},
      {"REPEATED_SEMICOLON_PATTERN", &REPEATED_SEMICOLON_PATTERN},
      {"COLON_SEMICOLON_PATTERN", &COLON_SEMICOLON_PATTERN},
      {"LEADING_ORDINAL_PATTERN", &LEADING_ORDINAL_PATTERN},
      {"NUMBERED_PREFIX_PATTERN", &NUMBERED_PREFIX_PATTERN},
      {"SPEAKER_ORDINAL_PREFIX_PATTERN", &SPEAKER_ORDINAL_PREFIX_PATTERN},
      {"BULLET_LINE_PATTERN", &BULLET_LINE_PATTERN},
      {"DASH_COMMA_PATTERN", &DASH_COMMA_PATTERN},
      {"OWNER_LABEL_PATTERN", &OWNER_LABEL_PATTERN},
      {"PERSON_LABEL_PATTERN", &PERSON_LABEL_PATTERN},
      {"DUE_LABEL_PATTERN", &DUE_LABEL_PATTERN},
      {"DATE_LABEL_PATTERN", &DATE_LABEL_PATTERN},
      {"STATUS_LABEL_PATTERN", &STATUS_LABEL_PATTERN},
      {"ACTION_LABEL_PATTERN", &ACTION_LABEL_PATTERN},
      {"GENERIC_LABEL_PATTERN", &GENERIC_LABEL_PATTERN},
      {"FIELD_BOUNDARY_LABEL_PATTERN", &FIELD_BOUNDARY_LABEL_PATTERN},
      {"LINE_LABEL_PATTERN", &LINE_LABEL_PATTERN},
      {"NO_ACTIONS_STATEMENT_PATTERN", &NO_ACTIONS_STATEMENT_PATTERN},
      {"SPEAKER_NUMBER_PATTERN", &SPEAKER_NUMBER_PATTERN},
      {"FURTHER_ITEMS_PATTERN", &FURTHER_ITEMS_PATTERN},
  }};
  return all;
}

const std::unordered_set<std::string>& summary_stop_words() {
  // Split once at white space; the set lives until the process ends.
  static const std::unordered_set<std::string> words = [] {
    // Adjacent literals are joined as they stand, so each line but the last ends in a space;
    // without it "onto" and "after" would become "ontoafter".
    constexpr std::string_view kText =

        "the and for with from this that will have has are was were been being into onto "
        "after before about their them they you your our any all not but can could "
        "should would must may might than then there these those when where which while "
        "who whom why how its it is be to of in on at by as or if do does did done up "
        "out off over under again further once here both each few more most other some "
        "such only own same so too very just now also we us me my he she him her his per "
        "via e g i none";
    std::unordered_set<std::string> set;
    size_t i = 0;
    while (i < kText.size()) {
      size_t j = kText.find(' ', i);
      if (j == std::string_view::npos) j = kText.size();
      if (j > i) set.emplace(kText.substr(i, j - i));
      i = j + 1;
    }
    return set;
  }();
  return words;
}

// Matching is exact and the list is lower case, so "The" is not found: a caller has to lower-case
// the word first.
bool is_summary_stop_word(std::string_view word) {
  return summary_stop_words().contains(std::string(word));
}

}  // namespace summary_generation
