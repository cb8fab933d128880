/*
 * Reads source ids out of JSON points and evidence, and tidies lines of model text into plain
 * titles and point texts. The routines that apply a regex sanitize the UTF-8 first, and a
 * replacement that fails leaves the text as it stood instead of losing it. Point cleaning has a
 * fixed order: trim, take off the list marker, remove emphasis, trim again. Nothing is remembered
 * between calls, so callers may use the routines in any order.
 */
#include "summary_generation/point_utilities.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/unicode.h"
#include "summary_generation/action_text_checks.h"
#include "summary_generation/readable_content.h"
#include "summary_generation/summary_text_patterns.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

// The sign is tested before the cast, because -1 as uint64_t would become 18446744073709551615 and
// pass for an id. Fractions, strings and null give nothing.
std::optional<uint64_t> as_id(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

const core::LazyRegex TOPIC_LABEL_PATTERN(R"re((?i)^\s*(?:topic|主题|议题|тема)\s*[:：]\s*)re", core::kBuiltinRegexOptions,
                                          "bundled summary pattern");

std::string replace_or_keep(const core::LazyRegex& p, const std::string& text, std::string_view with) {
  auto out = p->replace_all(text, with);
  return out ? std::move(*out) : text;
}

// A character counts as upper case when lowering changes its encoding, so the test also works
// outside ASCII.
bool has_white_space_or_upper(std::string_view text) {
  for (char32_t c : uni::decode_utf8(text)) {
    if (uni::is_white_space(c)) return true;
    if (uni::to_lower(uni::encode_utf8(c)) != uni::encode_utf8(c)) return true;
  }
  return false;
}

// Matches do not overlap: "***" holds one "**" and "****" holds two. `what` must not be empty, or
// the search position would never advance.
size_t count_occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> source_ids_of(const Value& point, const SegmentStarts& starts) {
  return first_cited_start(point, starts);
}

// One unusable element rejects the whole list instead of being skipped. [7, 3, 7] gives [3, 7],
// while [7, -3] gives nothing.
std::optional<std::vector<uint64_t>> sorted_source_ids(const Value& point) {
  const Value& ids = json::member(point, "source_ids");
  if (!ids.is_array() || ids.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& e : ids) {
    auto id = as_id(e);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Stops at the first bad or unavailable id. Order and duplicates are kept as given, and an empty
// array succeeds with an empty list.
core::Result<std::vector<uint64_t>> correction_evidence_ids(const Value& evidence, const std::set<uint64_t>& available) {
  const Value& ids = json::member(evidence, "source_ids");
  if (!ids.is_array()) return core::fail("Correction evidence must contain a source_ids array");
  std::vector<uint64_t> out;
  for (const auto& e : ids) {
    auto id = as_id(e);
    if (!id) return core::fail("Correction evidence IDs must be numeric");
    if (!available.contains(*id)) return core::fail(fmt::format("Correction evidence refers to unavailable source {}", *id));
    out.push_back(*id);
  }
  return out;
}

bool has_task_markup(std::string_view text) {
  for (std::string_view box : {"\u2610", "\u2611", "\u2612"})
    if (text.find(box) != std::string_view::npos) return true;
  for (std::string_view line : split_lines(text)) {
    for (size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
      size_t close = line.find(']', open + 1);
      if (close == std::string_view::npos) break;
      // A bracket followed by "(" is a Markdown link, so "[x](page)" is no ticked box. The scan
      // resumes just inside it and still sees nested brackets.
      if (close + 1 < line.size() && line[close + 1] == '(') continue;
      std::string_view inner = line.substr(open + 1, close - open - 1);
      std::string_view t = uni::trim(inner);
      if (t == "x" || t == "X" || t == "\u2713" || t == "\u2714") return true;
      if (t.empty() && !inner.empty()) return true;
      // "[]" counts only where nothing but list markers, digits and blanks stand before it: "- []
      // call" is a task, "items[]" is not.
      if (inner.empty() && line.substr(0, open).find_first_not_of(" \t0123456789)*+-.>") == std::string_view::npos) return true;
    }
  }
  return false;
}

// "Topic: Budget" becomes "Budget". The label must open the text, in any letter case, and its
// colon may be the full-width one.
std::string strip_topic_label(std::string_view text) {
  std::string t(uni::trim(uni::sanitize_utf8(text)));
  auto out = TOPIC_LABEL_PATTERN->replace_first(t, "");
  return out ? std::move(*out) : t;
}

std::string strip_markdown_emphasis(std::string_view input) {
  std::string s = replace_or_keep(BOLD_STAR_PATTERN, uni::sanitize_utf8(input), kEmphasisReplacement);
  {
    // Double underscores also surround identifiers, so they go only when the inner text has white
    // space or an upper-case letter: "__Next steps__" is unwrapped, "__init__" stays.
    auto out = BOLD_UNDERSCORE_PATTERN->replace_all(s, [](const core::Match& m) {
      if (has_white_space_or_upper(m.group(2)))
        return std::string(m.group(1)) + std::string(m.group(2)) + std::string(m.group(3));
      return std::string(m.group());
    });
    if (out) s = std::move(*out);
  }
  s = replace_or_keep(ITALIC_STAR_PATTERN, s, kEmphasisReplacement);
  s = replace_or_keep(ITALIC_UNDERSCORE_PATTERN, s, kEmphasisReplacement);
  // A single "**" left after the paired ones are gone is an unmatched marker, so it is cut from
  // the end or the start, not from the middle.
  if (count_occurrences(s, "**") == 1) {
    std::string_view r = rtrim(s);
    if (r.ends_with("**")) s = std::string(rtrim(r.substr(0, r.size() - 2)));
    std::string_view l = s;
    l.remove_prefix(std::min(l.find_first_not_of(" \t\r\n\f\v"), l.size()));
    if (l.starts_with("**")) {
      std::string_view after = l.substr(2);
      // An opening "**" before nothing but lower-case ASCII letters, digits and underscores is
      // kept: "**kwargs" stays, "**Budget approved" loses its stars.
      bool all_plain = std::all_of(after.begin(), after.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!after.empty() && !all_plain) s = std::string(after);
    }
  }
  return s;
}

std::optional<Value> project_points_with_sources(std::string_view title, std::string_view body) {
  const std::string t = clean_cell_text(title), x = clean_cell_text(body);
  if (x.empty() || is_none_value(x)) return std::nullopt;
  if (!t.empty() && is_placeholder_value(t)) return std::nullopt;
  Value point = {{"text", x}, {"source_ids", Value::array()}};
  return Value{{"title", t}, {"points", Value::array({point})}};
}

std::string strip_number_marker(std::string_view text) {
  std::string t(uni::trim(uni::sanitize_utf8(text)));
  auto out = LEADING_ORDINAL_PATTERN->replace_first(t, "");
  return out ? std::string(uni::trim(*out)) : t;
}

std::string clean_point_text(std::string_view line) {
  std::string t(uni::trim(uni::sanitize_utf8(line)));
  // The outer test asks whether the regex ran, the inner one whether it matched. The marker goes
  // first so that the emphasis patterns see only the item's own text.
  if (auto m = LIST_ITEM_PATTERN->find(t); m && *m) t = std::string((**m).group(1));
  return std::string(uni::trim(strip_markdown_emphasis(t)));
}

std::vector<std::string> content_lines(std::string_view text) {
  std::vector<std::string> out;
  // Only level-two headings at the very start of a line go; "### Notes" and blank lines in between
  // stay.
  for (std::string_view line : split_lines(text, true))
    if (!line.starts_with("## ")) out.emplace_back(line);
  return out;
}

}  // namespace summary_generation
