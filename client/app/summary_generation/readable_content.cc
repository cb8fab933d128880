/*
 * Judges whether model output holds text worth showing, and supplies the line splitter this rests
 * on. The Markdown check goes line by line: it strips citations, boxes and list prefixes, passes
 * over headings and role lines, and hands what is left to the plain readability test. One readable
 * line is enough.
 */
#include "summary_generation/readable_content.h"

#include <array>

#include "core/json.h"
#include "core/unicode.h"

namespace summary_generation {

namespace uni = core::unicode;

// The lines are views into `text`, which must outlive them. Without a final line feed a trailing
// "\r" stays: "a\r\nb\r" gives "a" and "b\r". An empty text gives one empty line, or none with
// `drop_final_empty`.
std::vector<std::string_view> split_lines(std::string_view text, bool drop_final_empty) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!(drop_final_empty && line.empty())) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

namespace {

bool starts_with_stream_prefix(std::string_view line) {
  for (std::string_view p : {"data:", "event:", "id:", "retry:", "HTTP/"})
    if (line.starts_with(p)) return true;
  return false;
}

// Stops counting at `enough`, so long texts are not read to the end.
size_t alphanumeric_count(std::string_view text, size_t enough) {
  size_t n = 0;
  for (char32_t c : uni::decode_utf8(text))
    if (uni::is_alphanumeric(c) && ++n >= enough) break;
  return n;
}

}  // namespace

bool is_readable_content(std::string_view text) {
  std::string_view t = uni::trim(text);
  if (t.starts_with('{') || t.starts_with('[')) {
    // Duplicate keys are tolerated so that JSON repeating a key is still recognised as JSON. Text
    // such as "[S1] Agreed" does not parse and goes on to the tests below.
    auto parsed = core::json::parse(t, {.refuse_duplicates = false});
    if (parsed && (parsed->is_array() || parsed->is_object())) return false;
  }
  // Catches JSON that was cut off or malformed and so failed to parse.
  if (t.starts_with("{\"") || t.starts_with("[\"") || t.starts_with("[{")) return false;
  if (t.size() > 2 && t.starts_with("```")) return false;
  for (std::string_view raw : split_lines(t)) {
    std::string_view line = uni::trim(raw);
    if (line.empty() || starts_with_stream_prefix(line) || line.starts_with('#')) continue;
    // The first line that is neither blank, stream data nor a heading ends the loop, but the count
    // runs over the whole text.
    return alphanumeric_count(text, 2) > 1;
  }
  return false;
}

std::string marker_free_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "[S") == 0) {
      size_t close = text.find(']', i + 2);
      // An unclosed citation drops everything after it: "Done [S3" becomes "Done".
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    out.push_back(text[i++]);
  }
  for (std::string_view box : {"[ ]", "[x]", "[X]", "\u2610", "\u2611", "\u2612"}) {
    for (size_t at = out.find(box); at != std::string::npos; at = out.find(box, at)) out.erase(at, box.size());
  }
  return std::string(uni::trim(out));
}

namespace {

bool is_underline(std::string_view line) {
  line = uni::trim(line);
  if (line.empty()) return false;
  return line.find_first_not_of('=') == std::string_view::npos || line.find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

bool markdown_has_readable_line(std::string_view markdown) {
  static constexpr std::array<std::string_view, 7> kRoleLines = {"user:",   "system:",   "assistant:", "[user]",
                                                                 "[system]", "[assistant]", "[done]"};
  auto lines = split_lines(markdown);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text = marker_free_text(uni::trim(lines[i]));
    std::string_view line = text;
    line.remove_prefix(std::min(line.find_first_not_of("*+->"), line.size()));
    line = uni::trim(line);
    // A line above a row of "=" or "-" is a heading, so both are skipped; in "Plan", "---", "Ship
    // it" only the last is tested.
    if (i + 1 < lines.size() && is_underline(lines[i + 1])) {
      ++i;
      continue;
    }
    if (line.empty() || line.starts_with('<') || line.starts_with('{') || line.starts_with("~~~")) continue;
    std::string lower = uni::to_lower(line);
    bool role = false;
    // The whole line must equal a role marker, so "user: we agreed" is still considered.
    for (auto r : kRoleLines) role = role || lower == r;
    if (role) continue;
    if (is_readable_content(line)) return true;
  }
  return false;
}

}  // namespace summary_generation
