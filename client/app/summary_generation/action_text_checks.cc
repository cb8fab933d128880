/*
 * Decides whether a piece of text announces a task or says there is none, and takes an item's
 * lines apart into statement, owner and due date. The tests build on one another:
 * is_no_action_statement calls is_none_value and is_no_action_placeholder, and the latter gives
 * way to has_action_phrasing. The splitting works on one vector of lines that is changed in place:
 * take_labelled_value cuts a labelled value out, and join_item_lines makes the statement from what
 * is left. Owner, due date and status must therefore be taken before the final join, or they would
 * show up in the statement.
 */
#include "summary_generation/action_text_checks.h"

#include "summary_generation/text_rules.h"
#include "summary_generation/text_similarity.h"

#include <algorithm>
#include <array>

#include "core/unicode.h"
#include "summary_generation/summary_text_patterns.h"

namespace summary_generation {

namespace uni = core::unicode;

namespace {

// Maximal runs of alphabetic/numeric characters, the apostrophe and optionally U+2019.
std::vector<std::u32string> words_of(std::u32string_view text, bool curly_apostrophe) {
  std::vector<std::u32string> words;
  std::u32string current;
  for (char32_t c : text) {
    // Keeping the apostrophe inside words leaves "we'll" and "didn't" whole, which the contraction
    // and negation tests depend on.
    if (uni::is_alphabetic(c) || uni::is_numeric(c) || c == U'\'' || (curly_apostrophe && c == U'\u2019')) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // clear() puts the moved-from string into a known empty state before the next word is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// A failed replacement yields the text unchanged, so the steps chained in clean_cell_text carry on
// with what they have.
std::string replace_all(const core::LazyRegex& pattern, std::string_view text, std::string_view with) {
  auto out = pattern->replace_all(text, with);
  return out ? std::move(*out) : std::string(text);
}

// White space goes together with the given marks, in any mix, at the chosen ends: " ,; send it -"
// becomes "send it" when the set holds those marks. Decoding first lets a full-width mark go as
// one character.
std::string strip_chars(std::string_view text, std::u32string_view chars, bool front, bool back) {
  std::u32string s = uni::decode_utf8(text);
  auto strip = [&](char32_t c) { return chars.find(c) != std::u32string_view::npos || uni::is_white_space(c); };
  size_t b = 0, e = s.size();
  if (front)
    while (b < e && strip(s[b])) ++b;
  if (back)
    while (e > b && strip(s[e - 1])) --e;
  return uni::encode_utf8(std::u32string_view(s).substr(b, e - b));
}

// Removes the marks from the end one at a time; white space between them stops it.
std::string strip_trailing_marks(std::string_view text, std::u32string_view marks) {
  std::u32string s = uni::decode_utf8(text);
  while (!s.empty() && marks.find(s.back()) != std::u32string_view::npos) s.pop_back();
  return uni::encode_utf8(s);
}

// Compared with a lower-cased owner candidate, so entries must be lower-case.
constexpr std::array<std::string_view, 24> kGroupWords = {
    "all", "group", "both", "team", "everyone", "the team", "everybody", "whole team", "both speakers", "双方", "两人", "各位",
    "大家", "全体", "团队", "所有人", "全体成员", "оба", "обе", "все", "каждый", "команда", "вся команда", "все вместе"};

}  // namespace

bool has_action_phrasing(std::string_view text) {
  const std::string lower = uni::to_lower(uni::sanitize_utf8(text));
  // The added spaces let a phrase match at either end of the text as well: "Will call" becomes "
  // will call " and contains " will ".
  const std::string padded = " " + lower + " ";
  for (std::string_view p : {" will ", " need to ", " needs to ", " next step is ", " next steps are "})
    if (padded.find(p) != std::string::npos) return true;
  const std::u32string l = uni::decode_utf8(lower);
  for (const auto& w : words_of(l, true)) {
    std::string bytes = uni::encode_utf8(w);
    if (bytes.size() >= 3 && bytes.ends_with("'ll")) return true;
    if (bytes.size() >= 5 && bytes.ends_with("\u2019ll")) return true;
  }
  // Compounds in which a trigger character is part of another word, such as 会议 (meeting) or 重要
  // (important), and so does not announce an action.
  static const std::array<std::u32string_view, 29> kExclusions = {
      U"会议", U"机会", U"学会", U"体会", U"协会", U"委员会", U"开会", U"晚会", U"聚会", U"年会",
      U"展览会", U"博览会", U"不会", U"将会", U"将来", U"将军", U"将近", U"重要", U"主要", U"需要",
      U"要求", U"只要", U"不要", U"要是", U"要点", U"要紧", U"要么", U"摘要", U"纲要"};
  for (char32_t trigger : {U'会', U'将', U'要'}) {
    for (size_t k = 0; k < l.size(); ++k) {
      if (l[k] != trigger) continue;
      // The window spans up to three characters on each side of the trigger, clamped to the text.
      // In "会议将开始" the 会 is excluded because its window holds 会议, while the 将 has no listed
      // compound near it and makes the result true.
      const size_t from = k >= 3 ? k - 3 : 0, to = std::min(k + 4, l.size());
      std::u32string_view window = std::u32string_view(l).substr(from, to - from);
      bool excluded = false;
      for (auto compound : kExclusions)
        excluded = excluded || (compound.find(trigger) != std::u32string_view::npos &&
                                window.find(compound) != std::u32string_view::npos);
      if (!excluded) return true;
    }
  }
  return false;
}

// The whole text has to match, so "none" counts and "none yet" does not. Blank text trims to ""
// and counts too.
bool is_placeholder_value(std::string_view text) {
  static constexpr std::array<std::string_view, 15> kPlaceholders = {
      "", "-", "–", "—", "na", "n/a", "tbd", "tba", "none", "unknown", "not stated", "unspecified", "not specified",
      "not mentioned", "not applicable"};
  const std::string lower = uni::to_lower(uni::trim(text));
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end();
}

bool is_no_action_placeholder(std::string_view text) {
  const std::string s = uni::to_lower(uni::trim(uni::sanitize_utf8(text)));
  // Wording that announces an action outranks a denial: "No action items, but Ana will call" is
  // not a placeholder.
  if (has_action_phrasing(s)) return false;
  std::u32string t = uni::decode_utf8(uni::trim(s));
  while (!t.empty() && std::u32string_view(U".!:\u3002\uFF1A\uFF01").find(t.back()) != std::u32string_view::npos)
    t.pop_back();
  const std::string w = uni::collapse_white_space(uni::to_lower(uni::encode_utf8(t)));
  if (is_placeholder_value(w)) return true;
  // Prefixes are enough here, so "no action items were raised" matches, while the short words in
  // the next list must be the entire text.
  for (std::string_view p : {"no action item", "no action", "no specific action", "no follow-up", "no follow up",
                             "no next step", "no task", "none identified", "none was identified"})
    if (w.starts_with(p)) return true;
  for (std::string_view e : {"无", "none", "沒有", "没有", "нет", "nothing", "无事项", "无行动项", "没有行动项", "nothing assigned"})
    if (w == e) return true;
  bool marker = false;
  for (std::string_view m : {"action item", "action point", "next step", "follow-up", "follow up", "to-do", "todo", "task",
                             "待办", "行动项", "任务", "задач"})
    marker = marker || s.find(m) != std::string::npos;
  if (!marker) return false;
  const std::u32string s32 = uni::decode_utf8(s);
  // Negations are compared as whole words, which keeps "no" from being found in "notes". "There
  // were not any tasks" passes through the marker "task" and the word "not".
  const auto words = words_of(s32, false);
  for (std::string_view neg : {"no", "not", "none", "nothing", "without", "didn't", "never", "无", "沒有", "没有", "暂无",
                               "нет", "не"}) {
    std::u32string n = uni::decode_utf8(neg);
    // Chinese text has no spaces between words, so words_of returns "没有任务" as a single word; these
    // negations are searched as substrings instead.
    if (std::any_of(n.begin(), n.end(), is_cjk)) {
      if (s.find(neg) != std::string::npos) return true;
    } else if (std::find(words.begin(), words.end(), n) != words.end()) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> value_after_label(std::string_view text) {
  std::string_view t = uni::trim(text);
  size_t a = t.find(':'), b = t.find("：");
  // npos is the largest size_t, so the minimum is the earlier colon of either width, or npos when
  // there is none.
  size_t at = std::min(a, b);
  if (at == std::string_view::npos) return std::nullopt;
  size_t width = at == a ? 1 : std::string_view("：").size();
  std::string_view before = uni::trim(t.substr(0, at)), after = uni::trim(t.substr(at + width));
  // "Owner:" and ": Ana" both give nothing; callers then fall back to the full text.
  if (before.empty() || after.empty()) return std::nullopt;
  return std::string(after);
}

// Looks at the value behind a label if there is one, otherwise at the full text: "Owner: None." is
// reduced to "none" and counts.
bool is_none_value(std::string_view text) {
  std::string plain = without_stars(text);
  std::string v = value_after_label(plain).value_or(std::string(uni::trim(plain)));
  // Only the marks at the very end go: "none . ." says more than "none".
  v = uni::to_lower(uni::trim(strip_trailing_marks(v, U".!?\u3002\uFF01\uFF1F:\uFF1A;\uFF1B")));
  if (is_placeholder_value(v)) return true;
  for (std::string_view e : {"无", "没有", "沒有", "暂无", "нет", "nothing", "none defined", "none assigned",
                             "none identified", "nothing assigned"})
    if (v == e) return true;
  return false;
}

bool is_no_action_statement(std::string_view text) {
  std::string_view t = uni::trim(text);
  if (t.empty()) return true;
  if (is_none_value(t)) return true;
  const std::string v = value_after_label(t).value_or(std::string(t));
  const std::string lower = uni::to_lower(v);
  bool marker = false;
  for (std::string_view m : {"action item", "action point", "next step", "follow-up", "follow up", "to-do", "todo", "task",
                             "待办", "行动项", "任务", "задач"})
    marker = marker || lower.find(m) != std::string::npos;
  // Text must name action items or read as a placeholder before the pattern is asked, so an
  // unrelated sentence that happens to fit the pattern is not taken for a denial.
  if (!marker && !is_no_action_placeholder(v)) return false;
  auto m = NO_ACTIONS_STATEMENT_PATTERN->is_match(v);
  // A match that fails with an error counts as no match.
  return m && *m;
}

bool mentions_other_items(std::string_view text) {
  auto m = FURTHER_ITEMS_PATTERN->is_match(uni::to_lower(uni::sanitize_utf8(text)));
  return m && *m;
}

// The order matters: turning line-break tags into semicolons can create runs of them or put one
// behind a colon, which the two semicolon steps then tidy. White space is collapsed last because
// the earlier steps can leave gaps.
std::string clean_cell_text(std::string_view text) {
  std::string s = replace_all(LINE_BREAK_TAG_PATTERN, uni::sanitize_utf8(text), kLineBreakTagReplacement);
  s = replace_all(MARKDOWN_LINK_PATTERN, s, kMarkdownLinkReplacement);
  std::erase(s, '`');
  s = replace_all(REPEATED_SEMICOLON_PATTERN, s, kRepeatedSemicolonReplacement);
  s = replace_all(COLON_SEMICOLON_PATTERN, s, kColonSemicolonReplacement);
  return uni::collapse_white_space(s);
}

std::string drop_comma_after_dash(std::string_view text) {
  return replace_all(DASH_COMMA_PATTERN, uni::sanitize_utf8(text), kDashCommaReplacement);
}

// Lines that hold only punctuation vanish without leaving a separator: "Send report,", " ; " and
// "by email" give "Send report; by email".
std::string join_item_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    std::string cleaned = strip_chars(uni::trim(drop_comma_after_dash(line)), U",-:;\uFF0C\uFF1A\uFF1B\u2013\u2014", true, true);
    if (cleaned.empty()) continue;
    if (!out.empty()) out += "; ";
    out += cleaned;
  }
  return out;
}

std::string strip_trailing_parentheticals(std::string_view text) {
  std::string s(uni::trim(clean_cell_text(text)));
  while (s.ends_with(")") || s.ends_with("）")) {
    size_t a = s.rfind('('), b = s.rfind("（");
    // Picks the later of the two opening brackets, ASCII or full-width, so one group is removed
    // per pass: "Ana (lead) (remote)" becomes "Ana (lead)", then "Ana".
    size_t at = a == std::string::npos ? b : (b == std::string::npos ? a : std::max(a, b));
    if (at == std::string::npos) break;
    s = std::string(uni::trim(clean_cell_text(s.substr(0, at))));
  }
  return s;
}

// Searches line by line and edits the line on which the label was found. The vector keeps its
// length, since a used-up line becomes empty rather than being erased, so a caller's reference to
// an element stays valid.
std::optional<std::string> take_labelled_value(std::vector<std::string>& lines, const core::Regex& label) {
  for (auto& line : lines) {
    line = uni::sanitize_utf8(line);
    auto found = label.find(line);
    if (!found || !*found) continue;
    const size_t a = (*found)->span()->start, c = (*found)->span()->end;
    size_t region_end = line.size();
    // A value never runs into the next field on the same line.
    if (auto next = FIELD_BOUNDARY_LABEL_PATTERN->find(line, c); next && *next) region_end = (*next)->span()->start;
    size_t d = region_end;
    int depth = 0;
    // The value ends at the first comma or semicolon outside brackets: in "Ana (sales, EU),
    // tomorrow" the first comma is skipped and the second one ends it. A closing bracket whose
    // opening lies before the value takes the depth below zero, where separators still count.
    for (size_t i = c; i < region_end; ++i) {
      const char ch = line[i];
      if (ch == '(' || ch == '[' || ch == '{') ++depth;
      else if (ch == ')' || ch == ']' || ch == '}') --depth;
      else if (depth <= 0 && (ch == ',' || ch == ';' || line.compare(i, 3, "，") == 0 || line.compare(i, 3, "；") == 0)) {
        d = i;
        break;
      }
    }
    const bool parenthesised = line[a] == '(';
    std::string value(uni::trim(without_stars(std::string_view(line).substr(c, d - c))));
    // When the label match starts with "(", the value still carries the closing bracket: "Send
    // report (Owner: Ana)" first gives "Ana)", then "Ana", and the line is left as "Send report".
    if (parenthesised) {
      value = std::string(uni::trim(strip_trailing_marks(value, U",.\uFF0C\uFF1B;\u3002")));
      if (value.ends_with(')')) value = std::string(uni::trim(value.substr(0, value.size() - 1)));
    }
    // Removes a separator that stood before the next label; "Ana -" becomes "Ana " and needs the
    // second trim.
    value = strip_trailing_marks(value, U".\u3002,\uFF0C;\uFF1B:-\u2013\u2014");
    value = std::string(uni::trim(value));
    size_t before_end = a;
    if (parenthesised && a > 0 && line[a - 1] == '(') before_end = a - 1;
    size_t after_start = d;
    if (parenthesised && after_start < line.size() && line[after_start] == ')') ++after_start;
    std::string rebuilt = line.substr(0, before_end) + line.substr(after_start);
    while (!rebuilt.empty() && std::isspace(static_cast<unsigned char>(rebuilt.back()))) rebuilt.pop_back();
    rebuilt = std::string(uni::trim(rebuilt)) .empty() ? std::string() : rebuilt;
    // A remainder of bare punctuation is dropped so that it cannot pass for content.
    if (strip_chars(rebuilt, U",-:;\uFF0C\uFF1B\u2013\u2014", true, true).empty()) rebuilt.clear();
    line = std::move(rebuilt);
    // A label without a value has already been cut from its line at this point; the search goes on
    // with the next line.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

namespace {

// The second label is tried only when the first yields nothing, so a more specific label wins over
// a general one.
std::optional<std::string> take_nonempty(std::vector<std::string>& lines, const core::LazyRegex& first,
                                         const core::LazyRegex& second) {
  auto v = take_labelled_value(lines, *first);
  if (!v || v->empty()) v = take_labelled_value(lines, *second);
  return v;
}

void drop_status_fields(std::vector<std::string>& lines) {
  // Each successful call removes one status value; the cap keeps the loop finite even if the
  // pattern went on matching.
  for (int guard = 0; guard < 64 && take_labelled_value(lines, *STATUS_LABEL_PATTERN); ++guard) {
  }
}

bool any_line_matches(const std::vector<std::string>& lines, const core::LazyRegex& p) {
  for (const auto& l : lines) {
    auto m = p->is_match(uni::sanitize_utf8(l));
    if (m && *m) return true;
  }
  return false;
}

}  // namespace

ActionItemFields split_action_item_fields(std::vector<std::string>& lines, const std::vector<std::string>& names) {
  ActionItemFields out;
  // Handles items that open with a bare name and label only the task, such as "Ana (PM)" followed
  // by "Action: send the report".
  if (!lines.empty() && !any_line_matches(lines, OWNER_LABEL_PATTERN) && any_line_matches(lines, ACTION_LABEL_PATTERN)) {
    std::string& first = lines.front();
    first = uni::sanitize_utf8(first);
    auto found = GENERIC_LABEL_PATTERN->find(first);
    std::optional<std::string> candidate;
    std::optional<core::Span> match;
    if (found && *found) match = (*found)->span();
    // The owner candidate is the entire first line if it has no label, the text before a label
    // further in, or the label itself if nothing follows it.
    if (!match) {
      candidate = first;
    } else if (match->start > 0) {
      candidate = first.substr(0, match->start);
    } else if (uni::trim(std::string_view(first).substr(match->end)).empty()) {
      candidate = first.substr(0, match->end);
    }
    std::optional<std::string> owner;
    if (candidate) {
      std::string c = strip_trailing_parentheticals(*candidate);
      const std::string lower = uni::to_lower(c);
      bool known = !c.empty() && std::find(kGroupWords.begin(), kGroupWords.end(), lower) != kGroupWords.end();
      // Only a known speaker or a group word is accepted as owner, ignoring case; otherwise the
      // general path below handles the lines.
      for (const auto& n : names) known = known || (!c.empty() && lower == uni::to_lower(uni::trim(n)));
      if (known) owner = c;
    }
    if (owner) {
      // Text from the label onwards stays in the line, because the due date and the task may still
      // have to be read from it. Without such text the line was only the name and is emptied.
      first = match && match->start > 0
                  ? strip_chars(std::string_view(first).substr(match->start), U",-:;\uFF0C\uFF1A\uFF1B\u2013\u2014", true, false)
                  : std::string();
      out.owner = owner;
      out.due = take_nonempty(lines, DUE_LABEL_PATTERN, DATE_LABEL_PATTERN);
      drop_status_fields(lines);
      std::string task = take_labelled_value(lines, *ACTION_LABEL_PATTERN).value_or("");
      std::string rest = join_item_lines(lines);
      // The labelled task comes first and leftover details follow: "send report" and "by email"
      // give "send report; by email".
      out.statement = task.empty() ? rest : rest.empty() ? task : task + "; " + rest;
      return out;
    }
  }
  out.owner = take_nonempty(lines, OWNER_LABEL_PATTERN, PERSON_LABEL_PATTERN);
  out.due = take_nonempty(lines, DUE_LABEL_PATTERN, DATE_LABEL_PATTERN);
  drop_status_fields(lines);
  out.statement = join_item_lines(lines);
  return out;
}

}  // namespace summary_generation
