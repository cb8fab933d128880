/*
 * Builds one Markdown text from a summary document held as JSON, without changing the document.
 * summary_body_markdown chooses the path: a structure of version 1 to 3 that is not outdated goes
 * to render_structure_markdown, while other documents get their stored Markdown with rendered
 * visuals in front. The structured path prints overview and key points, then the body, and ends
 * with an action table. extract_task_rows links the last two, taking task lines out of the body
 * and handing them over as rows. Where a stored item could match more than one place, the code
 * gives up the match and keeps the plainer output.
 */
#include "summaries/body_markdown.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <set>

#include "core/unicode.h"
#include "summaries/citation_matching.h"
#include "summaries/document_model.h"
#include "summaries/markdown_lines.h"
#include "summaries/markdown_sections.h"
#include "summaries/plain_text.h"
#include "summaries/reading_view.h"
#include "summaries/summary_store.h"
#include "summaries/visual_markdown.h"
#include "summary_generation/summary_templates.h"

namespace summaries {

namespace {

using core::json::as_string;
using core::json::as_unsigned;
using core::json::member;
using core::json::Value;

bool is_blank_line(std::string_view line) { return core::unicode::is_blank(line); }

// Escapes only the bar, so "a|b" becomes "a\|b" and stays in one table cell. Other Markdown in the
// text keeps working, unlike in cell_text.
std::string replace_bars(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// A table cell: markers removed, then escaped (which puts a backslash before every bar too).
// Escaping first would hide the markers from their removal and double the bar's backslash,
// which splits the cell.
std::string cell_text(std::string_view text) { return escape_markdown(strip_citation_markers(text)); }

// Ids 1 and 4 give "[S1][S4]", and an empty list gives an empty string.
std::string markers_of(const std::vector<uint64_t>& ids) {
  std::string out;
  for (uint64_t id : ids) out += fmt::format("[S{}]", id);
  return out;
}

// Entries that are not unsigned numbers are skipped, and a value that is not an array counts as no
// ids.
std::vector<uint64_t> unsigned_ids(const Value& ids) {
  std::vector<uint64_t> out;
  if (ids.is_array())
    for (const Value& id : ids)
      if (auto n = as_unsigned(id)) out.push_back(*n);
  return out;
}

// Lines as "[^\r\n]*(?:\r\n|\n|\r|$)" matches them, without empty matches; each keeps its end.
struct Line {
  std::string_view text;  // without its end
  std::string_view end;
};
// "a\r\nb" gives {"a", "\r\n"} and {"b", ""}. Joining text and end of each line gives the body
// back exactly, and a final line end adds no empty line. The views point into body, which has to
// outlive them.
std::vector<Line> body_lines(std::string_view body) {
  std::vector<Line> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t stop = body.find_first_of("\r\n", at);
    if (stop == std::string_view::npos) {
      out.push_back({body.substr(at), {}});
      break;
    }
    size_t end_len = body[stop] == '\r' && stop + 1 < body.size() && body[stop + 1] == '\n' ? 2 : 1;
    out.push_back({body.substr(at, stop - at), body.substr(stop, end_len)});
    at = stop + end_len;
  }
  return out;
}

// A tab moves to the next multiple of 4 instead of adding 4: one space and then a tab give column
// 4, not 5.
size_t indent_columns(std::string_view line) {
  size_t col = 0;
  for (char c : line) {
    if (c == ' ') ++col;
    else if (c == '\t') col = (col / 4 + 1) * 4;
    else break;
  }
  return col;
}

// "^ {0,3}(`{3,}|~{3,})": the fence character, its length and what follows.
struct Fence {
  char ch;
  size_t length;
  std::string_view rest;
};
std::optional<Fence> fence_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char ch = line[i];
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == ch) ++n;
  if (n < 3) return std::nullopt;
  // The rest matters to the caller: an opening fence may carry an info string there, a closing one
  // only blanks.
  return Fence{ch, n, line.substr(i + n)};
}

size_t utf16_units(std::string_view text) {
  size_t n = 0;
  // Code points above U+FFFF take two units in UTF-16, the others one.
  for (char32_t c : core::unicode::decode_utf8(text)) n += c > 0xFFFF ? 2 : 1;
  return n;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "^([ \t]*(?:[-*+]|\d+[.)])\s+)\[([ xX])\]\s+(.*)$": the box and the text after it.
std::optional<std::pair<char, std::string_view>> match_task_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size()) return std::nullopt;
  if (line[i] == '-' || line[i] == '*' || line[i] == '+') {
    ++i;
  } else {
    // Not a bullet, so it has to be a number followed by "." or ")", such as "12)". At least one
    // digit is required.
    size_t d = i;
    while (d < line.size() && is_digit(line[d])) ++d;
    if (d == i || d >= line.size() || (line[d] != '.' && line[d] != ')')) return std::nullopt;
    i = d + 1;
  }
  size_t ws = i;
  while (i < line.size() && is_white(line[i])) ++i;
  if (i == ws) return std::nullopt;
  // \s+ may give back blanks, but "[" cannot be white space, so the greedy run is the only one.
  if (i + 3 > line.size() || line[i] != '[' || line[i + 2] != ']') return std::nullopt;
  const char box = line[i + 1];
  if (box != ' ' && box != 'x' && box != 'X') return std::nullopt;
  i += 3;
  ws = i;
  while (i < line.size() && is_white(line[i])) ++i;
  if (i == ws) return std::nullopt;
  return std::pair{box, line.substr(i)};
}

// Matches of "\[S(\d+)\]": (position, length, number when it fits).
struct Marker {
  size_t at;
  size_t length;
  std::optional<uint64_t> number;
};
std::vector<Marker> find_markers(std::string_view text) {
  std::vector<Marker> out;
  // The shortest marker, "[S1]", has four characters, so i + 3 must still be a valid index. The
  // sum is used because size() - 3 would wrap around on a short text.
  for (size_t i = 0; i + 3 < text.size() + 0; ++i) {
    if (text[i] != '[' || text[i + 1] != 'S') continue;
    size_t d = i + 2;
    while (d < text.size() && is_digit(text[d])) ++d;
    if (d == i + 2 || d >= text.size() || text[d] != ']') continue;
    std::optional<uint64_t> n = 0;
    for (size_t k = i + 2; k < d && n; ++k) {
      const uint64_t digit = static_cast<uint64_t>(text[k] - '0');
      // Tests before multiplying whether n * 10 + digit still fits in 64 bits. On overflow the
      // number is dropped but the marker stays in the list with its position.
      if (*n > (UINT64_MAX - digit) / 10) n.reset();
      else n = *n * 10 + digit;
    }
    out.push_back({i, d + 1 - i, n});
    // Continues at the closing bracket, which the loop's own increment then passes.
    i = d;
  }
  return out;
}

// The text without the first run "(?:\s*\[S\d+\])+\s*$" that closes it.
std::string_view without_closing_markers(std::string_view text) {
  // Works backwards from the end: "Call Ann [S1] [S2] " loses the last blank, then "[S2]", then
  // "[S1]" with the blanks before each, leaving "Call Ann". Markers followed by more words are not
  // touched.
  size_t end = text.size();
  while (end > 0 && is_white(text[end - 1])) --end;
  size_t start = end;
  bool any = false;
  for (;;) {
    if (start == 0 || text[start - 1] != ']') break;
    size_t d = start - 1;
    size_t digits_end = d;
    while (d > 0 && is_digit(text[d - 1])) --d;
    // The test d < 2 comes before the two reads to its right, so they cannot run off the front of
    // the text.
    if (d == digits_end || d < 2 || text[d - 1] != 'S' || text[d - 2] != '[') break;
    start = d - 2;
    any = true;
    while (start > 0 && is_white(text[start - 1])) --start;
  }
  // Without a closing marker the text comes back whole, including its trailing blanks.
  if (!any) return text;
  return text.substr(0, start);
}

bool is_heading_line(std::string_view line, int max_level) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == '#') ++n;
  // The whole run of "#" is counted, so with max_level 2 a "###" line is no heading here.
  if (n == 0 || static_cast<int>(n) > max_level) return false;
  if (max_level == 2 && n != 2 && n != 1) return false;
  const size_t after = i + n;
  return after == line.size() || line[after] == ' ' || line[after] == '\t';
}
bool is_level2_heading(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "##") return false;
  const size_t after = i + 2;
  // Requiring a blank or the end after "##" rules out both "###" and "##word".
  return after == line.size() || line[after] == ' ' || line[after] == '\t';
}

// Gives as many spaces as the text has UTF-16 units, so a line replaced by them keeps its length
// in those units. A character above U+FFFF leaves two spaces.
std::string blanks_for(std::string_view text) { return std::string(utf16_units(text), ' '); }

// The id has to be within kMaxSafeInteger and also lead to a segment of this document.
bool is_usable_id(const Value& document, uint64_t id) {
  return id <= kMaxSafeInteger && find_cited_segment(document, id).has_value();
}

struct OwnerDue {
  std::optional<std::string> owner, due;
};

// Finds the stored action behind a task row and returns its owner and due date. The result is
// empty unless exactly one action in all sections matches, since a wrong name beside a task would
// be worse than "not specified".
OwnerDue owner_and_due(const Value& document, const std::vector<TaskRow>& rows, size_t index) {
  const TaskRow& row = rows[index];
  const auto plain = parse_plain_point_line(row.text);
  if (!plain) return {};
  // Two rows with the same ids and the same parsed text could both claim one action, so neither
  // gets its data.
  for (size_t i = 0; i < rows.size(); ++i)
    if (i != index && rows[i].source_ids == row.source_ids && parse_plain_point_line(rows[i].text) == plain) return {};
  const Value& sections = member(member(document, "provenance"), "document_sections");
  if (!sections.is_array()) return {};
  // For a row with citations, one unusable id is enough to give up the match.
  if (!row.source_ids.empty())
    for (uint64_t id : row.source_ids)
      if (!is_usable_id(document, id)) return {};

  // Points into the document, which stays unchanged for the whole call.
  const Value* found = nullptr;
  size_t count = 0;
  for (const Value& section : sections) {
    const Value& actions = member(section, "actions");
    if (!actions.is_array()) continue;
    for (const Value& action : actions) {
      // A row without citations is compared with actions through the uncited rule, one with
      // citations through the rule that also takes its ids into account.
      const bool matches = row.source_ids.empty()
                               ? is_uncited_line_point(plain, action, parse_plain_point_line)
                               : is_cited_line_point(document, plain, row.source_ids, action, parse_plain_point_line);
      if (matches) {
        found = &action;
        ++count;
      }
    }
  }
  if (count != 1) return {};
  // A cited row takes owner and due only from an action marked source_matched; for an uncited row
  // the mark is not looked at here.
  if (!row.source_ids.empty() && as_string(member(*found, "verification")) != "source_matched") return {};
  return {metadata_text(*found, "owner"), metadata_text(*found, "due")};
}

std::string action_block(const Value& document, const Value& structure, const std::string& locale,
                         const std::vector<TaskRow>& rows) {
  auto label = [&](std::string_view key) { return structure_label(structure, locale, key); };
  std::string out = fmt::format("## {}\n\n", label("actionItems"));
  // Without rows the heading is followed by a short label instead of a table with no lines.
  if (rows.empty()) return out + label("noActions");
  out += fmt::format("| {} | {} | {} | {} |\n| --- | --- | --- | --- |", label("item"), label("owner"), label("due"),
                     label("source"));
  Value ids_json;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TaskRow& row = rows[i];
    const OwnerDue od = owner_and_due(document, rows, i);
    const std::string not_specified = label("notSpecified");
    // first_source_timestamp takes the ids as JSON, so the array is built anew for each row;
    // otherwise ids of earlier rows would pile up.
    ids_json = Value::array();
    for (uint64_t id : row.source_ids) ids_json.push_back(id);
    // The row text comes from the body and is Markdown already, so only its bars are escaped.
    // Owner and due are plain stored values and get the full escaping of cell_text.
    out += fmt::format("\n| {}{} | {} | {} | {} {} |", row.checked ? "\u2611 " : "\u2610 ",
                       replace_bars(strip_citation_markers(row.text)), cell_text(od.owner.value_or(not_specified)),
                       cell_text(od.due.value_or(not_specified)), first_source_timestamp(document, ids_json),
                       markers_of(row.source_ids));
  }
  return out;
}

// Replaces the section headings with the names from the template in the wanted language. It is all
// or nothing: as soon as one section does not fit, the body is returned unchanged, so headings of
// two languages are not mixed.
std::string localized_headings(const Value& document, const std::string& locale, const std::string& body) {
  const std::string id(as_string(member(document, "template_id")).value_or(""));
  // The template function is given a language name, not a locale. Locales other than zh-CN and ru
  // fall back to English.
  const std::string language = locale == "zh-CN" ? "简体中文" : locale == "ru" ? "ru" : "English";
  Value tmpl = summary_generation::localized_template(Value{{"template", {{"id", id}}}, {"language", language}});
  const Value& names = member(tmpl, "sections");
  if (!names.is_array()) return body;
  const Value& doc_sections = member(member(document, "provenance"), "document_sections");
  if (!doc_sections.is_array()) return body;
  std::vector<const Value*> with_body;
  for (const Value& s : doc_sections)
    if (section_has_body(s)) with_body.push_back(&s);
  MarkdownSections split = split_markdown_sections(body);
  // Stored sections and headings in the text are paired by position, so different counts would put
  // names on the wrong sections.
  if (with_body.size() != split.sections.size()) return body;
  std::string out = split.preamble;
  for (size_t i = 0; i < with_body.size(); ++i) {
    std::string_view line = split.sections[i].heading_line;
    size_t content_end = line.find_first_of("\r\n");
    std::string_view content = line.substr(0, content_end == std::string_view::npos ? line.size() : content_end);
    // Holds the line end of the heading line, which is put back unchanged behind the new name.
    std::string_view rest = line.substr(content.size());
    auto heading = as_string(member(*with_body[i], "heading"));
    auto index = as_unsigned(member(*with_body[i], "index"));
    // The heading must still read exactly as stored, and the index must point at a text in the
    // template's list. Anything else stops the replacement.
    if (!heading || content != "## " + std::string(*heading) || !index || *index >= names.size() ||
        !names[*index].is_string())
      return body;
    out += fmt::format("## {}{}", names[*index].get<std::string>(), rest);
    out += split.sections[i].body;
  }
  return out;
}

// The locale the labels are printed in, and whether it came from the content.
LabelLocale label_locale(const Value& document, std::string_view interface_locale) {
  return document_label_locale(document, interface_locale);
}

bool structure_version_123(const Value& structure) {
  auto v = as_unsigned(member(structure, "version"));
  return v && *v >= 1 && *v <= 3;
}

}  // namespace

// Tells whether a stored section should have a heading in the Markdown body, which
// localized_headings relies on to pair the two. The checks go from strong to weak evidence: an
// action that is not "unverified" settles it, and only then do the markdown, empty and items
// fields count.
bool section_has_body(const Value& section) {
  const Value& actions = member(section, "actions");
  // A section without an actions array is taken to have a body, with no further checks.
  if (!actions.is_array()) return true;
  // An action with no verification value also differs from "unverified" and so counts as content.
  for (const Value& a : actions)
    if (!a.is_null() && as_string(member(a, "verification")) != "unverified") return true;
  const bool has_empty = section.is_object() && section.contains("empty");
  const bool has_markdown = section.is_object() && section.contains("markdown");
  // With neither field stored there is nothing that speaks against a body.
  if (!has_empty && !has_markdown) return true;
  auto md = as_string(member(section, "markdown"));
  if (!md || core::unicode::is_blank(*md)) return false;
  const Value& items = member(section, "items");
  // The empty flag is overruled when the section still lists items.
  if (member(section, "empty") == true && !(items.is_array() && !items.empty())) return false;
  return true;
}

// Splits a body into task rows and the remaining text. Each task line taken out is replaced by
// spaces, and its line end stays, so the number of lines does not change. Task lines inside fenced
// or indented code are left alone.
ExtractedTasks extract_task_rows(std::string_view body) {
  ExtractedTasks out;
  const std::vector<Line> lines = body_lines(body);
  std::vector<std::string> rewritten;
  rewritten.reserve(lines.size());
  std::optional<Fence> open;
  bool code_state = false;  // the last non-blank line was an indented code line
  bool after_blank = true;  // the first line counts as following a blank line
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    std::string line = std::string(t) + std::string(lines[i].end);
    if (open) {
      // A closing fence needs the same character, at least the opening length and nothing but
      // blanks after it. A block opened with four backticks is thus not closed by three.
      if (auto f = fence_of(t); f && f->ch == open->ch && f->length >= open->length && core::unicode::is_blank(f->rest))
        open.reset();
      rewritten.push_back(std::move(line));
      continue;
    }
    if (auto f = fence_of(t)) {
      open = f;
      code_state = false;
      after_blank = false;
      rewritten.push_back(std::move(line));
      continue;
    }
    const bool blank = is_blank_line(t);
    if (blank) {
      after_blank = true;
      rewritten.push_back(std::move(line));
      continue;
    }
    // Four columns of indent mean code only after a blank line or further code. Directly below
    // ordinary text the line may be a nested task, so it goes on to the task check.
    if (indent_columns(t) >= 4 && (after_blank || code_state)) {
      code_state = true;
      after_blank = false;
      rewritten.push_back(std::move(line));
      continue;
    }
    code_state = false;
    after_blank = false;
    if (auto task = match_task_line(t)) {
      // A task followed by a deeper indented, non-blank line stays in the body. Taking only "- [ ]
      // a" out and leaving its "  more" behind would tear the item apart.
      const bool continues = i + 1 < lines.size() && !is_blank_line(lines[i + 1].text) &&
                             indent_columns(lines[i + 1].text) > indent_columns(t);
      if (!continues) {
        TaskRow row;
        row.checked = task->first != ' ';
        // The set sorts the ids and removes repeats: "[S3][S1][S3]" gives 1 and 3. owner_and_due
        // compares these lists directly, so their order in the text must not matter.
        std::set<uint64_t> ids;
        for (const Marker& m : find_markers(task->second))
          if (m.number) ids.insert(*m.number);
        row.source_ids.assign(ids.begin(), ids.end());
        // Only the markers at the end are removed here; those in the middle of the text go when
        // action_block prints the row.
        row.text = std::string(core::unicode::trim(without_closing_markers(task->second)));
        out.rows.push_back(std::move(row));
        line = blanks_for(t) + std::string(lines[i].end);
      }
    }
    rewritten.push_back(std::move(line));
  }
  // Level-2 headings over nothing but blank lines become blanks too.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_level2_heading(lines[i].text)) continue;
    bool empty = true;
    // Looks at the rewritten lines, so a section that held nothing but extracted tasks now counts
    // as empty. The search ends at the next heading of level 1 or 2, while a level-3 heading
    // counts as content.
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view tj(rewritten[j]);
      // Each rewritten line still ends with its original line end, so cutting off that many bytes
      // leaves just the text.
      tj.remove_suffix(lines[j].end.size());
      if (is_heading_line(tj, 2)) break;
      if (!is_blank_line(tj)) {
        empty = false;
        break;
      }
    }
    if (empty) rewritten[i] = blanks_for(lines[i].text) + std::string(lines[i].end);
  }
  for (auto& l : rewritten) out.body += l;
  return out;
}

// Collects the parts as separate blocks and joins them at the end with one blank line between. The
// order is overview, key points, body and actions.
std::string render_structure_markdown(const Value& document, std::string_view interface_locale, bool with_citations) {
  const Value& s = member(document, "structure");
  const LabelLocale ll = label_locale(document, interface_locale);
  const std::string& locale = ll.locale;
  auto label = [&](std::string_view key) { return structure_label(s, locale, key); };
  const auto version = as_unsigned(member(s, "version")).value_or(0);
  // A stale structure loses its overview and key points, while the body and the action table are
  // still printed.
  const bool stale = member(s, "stale") == true;
  const bool general = as_string(member(document, "template_id")) == "general-summary";
  const std::string prompt_version(as_string(member(member(document, "provenance"), "prompt_version")).value_or(""));
  const Value& key_points = member(s, "key_points");
  const bool has_key_points = key_points.is_array() && !key_points.empty();
  std::vector<std::string> blocks;

  if (!stale) {
    if (version == 3) {
      std::vector<std::string> cards;
      const Value& all = member(s, "cards");
      if (all.is_array())
        for (const Value& card : all) {
          // card_block may return an empty string. Such cards are skipped, and with none left the
          // overview heading is dropped too.
          std::string block = card_block(card, with_citations, prompt_version);
          if (!block.empty()) cards.push_back(std::move(block));
        }
      if (!cards.empty()) blocks.push_back(fmt::format("## {}\n\n{}", label("overview"), join(cards, "\n\n")));
    } else if (version == 2) {
      std::vector<std::string> lines;
      const Value& overview = member(s, "overview_points");
      if (overview.is_array())
        for (const Value& p : overview)
          if (member(p, "text").is_string()) lines.push_back(bullet_point_line(p, with_citations));
      if (!lines.empty()) blocks.push_back(fmt::format("## {}\n\n{}", label("overview"), join(lines, "\n")));
      const Value& cards = member(s, "cards");
      if (cards.is_array())
        for (const Value& card : cards) {
          auto title = as_string(member(card, "title"));
          // A card without a usable title is skipped with all its points, and below, a titled card
          // without any text point gets no heading.
          if (!title || core::unicode::is_blank(*title)) continue;
          std::vector<std::string> card_lines;
          const Value& points = member(card, "points");
          if (points.is_array())
            for (const Value& p : points)
              if (member(p, "text").is_string()) card_lines.push_back(bullet_point_line(p, with_citations));
          if (!card_lines.empty())
            blocks.push_back(fmt::format("### {}\n\n{}", escape_markdown(*title), join(card_lines, "\n")));
        }
    } else if (version == 1) {
      // A missing overview gives an empty block here, which the filter at the end removes.
      blocks.push_back(escape_markdown(as_string(member(s, "overview")).value_or("")));
    }

    bool heading_from_template = false;
    std::string heading;
    if (version == 3 && general) {
      // For a general summary of version 3 the heading is the first section name of the template;
      // the "keyPoints" label steps in if that name cannot be read.
      Value tmpl = summary_generation::localized_template(
          Value{{"template", {{"id", "general-summary"}}},
                {"language", locale == "zh-CN" ? "简体中文" : locale == "ru" ? "ru" : "English"}});
      const Value& names = member(tmpl, "sections");
      if (names.is_array() && !names.empty() && names[0].is_string()) {
        heading = names[0].get<std::string>();
        heading_from_template = true;
      }
    }
    if (!heading_from_template) heading = label("keyPoints");
    std::string block = fmt::format("## {}\n\n", heading);
    if (has_key_points) {
      // One key point with a topic is enough to give the table a topic column; points without a
      // topic then show an empty cell in it.
      bool topics = false;
      for (const Value& kp : key_points)
        if (auto t = as_string(member(kp, "topic")); t && !t->empty()) topics = true;
      if (topics)
        block += fmt::format("| {} | {} | {} |\n| --- | --- | --- |", label("topic"), label("detail"), label("source"));
      else
        block += fmt::format("| {} | {} |\n| --- | --- |", label("detail"), label("source"));
      for (const Value& kp : key_points) {
        const std::string sources = markers_of(unsigned_ids(member(kp, "source_ids")));
        const std::string detail = cell_text(as_string(member(kp, "detail")).value_or(""));
        if (topics)
          block += fmt::format("\n| {} | {} | {} |", cell_text(as_string(member(kp, "topic")).value_or("")), detail,
                               sources);
        else
          block += fmt::format("\n| {} | {} |", detail, sources);
      }
    } else {
      block += label("noKeyPoints");
    }
    // Versions 1 and 2 print this block even when it holds only the "no key points" label. Version
    // 3 prints it just for a general summary that has key points and a template heading.
    if (version != 3 || (heading_from_template && has_key_points)) blocks.push_back(std::move(block));
  }

  std::string body(as_string(member(document, "markdown")).value_or(""));
  // Headings are translated only in an unedited body, and only when the label language did not
  // come from the content itself.
  if (version == 3 && member(document, "edited") != true && !ll.from_content)
    body = localized_headings(document, locale, body);
  // Has to run after localized_headings, which needs every section heading in place, whereas this
  // step may turn some into blanks.
  ExtractedTasks tasks = extract_task_rows(body);
  // In a general summary of version 3 the key point table takes the place of the body. The tasks
  // were read from that body before, so they still reach the action table.
  if (!(version == 3 && general && !stale && has_key_points))
    blocks.emplace_back(core::unicode::trim(tasks.body));
  blocks.push_back(action_block(document, s, locale, tasks.rows));

  std::vector<std::string> kept;
  // Blank blocks would otherwise leave runs of empty lines in the joined text.
  for (auto& b : blocks)
    if (!core::unicode::is_blank(b)) kept.push_back(std::move(b));
  return join(kept, "\n\n");
}

// Entry point for the whole conversion. Below the early return, the stored Markdown is kept as
// text, paragraphs that a visual covers may be cut from it, and the rendered visuals are put in
// front.
std::string summary_body_markdown(const Value& document, std::string_view interface_locale, bool with_citations) {
  const Value& structure = member(document, "structure");
  if (structure_version_123(structure) && !code_structure_outdated(document))
    return render_structure_markdown(document, interface_locale, with_citations);

  const Value view = build_reading_view(document);
  // CRLF line ends read as LF.
  std::string text;
  {
    const std::string_view raw = as_string(member(document, "markdown")).value_or("");
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
      if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text.push_back(raw[i]);
  }
  const MarkdownSections split = split_markdown_sections(text);

  const Value& visuals = member(view, "visuals");
  const Value& sections = member(member(document, "provenance"), "document_sections");
  const bool edited = member(document, "edited") == true;
  // An edited document counts as reconciled when its presentation holds an edit_reconciliation
  // object. That decides below whether section indexes can be used after an edit.
  const bool reconciled = edited && member(member(document, "presentation"), "edit_reconciliation").is_object();

  auto heading_of = [](std::string_view line) {
    // Whole trailing white-space characters only: the last byte of a letter such as "х" is no space.
    const std::string_view h = line.substr(3);
    const std::string_view trimmed = core::unicode::trim(h);
    if (trimmed.empty()) return std::string();
    // Only the end is trimmed, so extra blanks after "## " stay part of the heading and count in
    // the comparison with the stored one.
    return std::string(h.substr(0, static_cast<size_t>(trimmed.data() - h.data()) + trimmed.size()));
  };
  // A heading line that occurs twice cannot identify its section, so such a position is refused.
  auto unique_heading_line = [&](size_t pos) {
    size_t n = 0;
    for (const auto& sec : split.sections) n += sec.heading_line == split.sections[pos].heading_line;
    return n == 1;
  };
  // Positions in split.sections that visuals belong to. The set is used to allow paragraph
  // removal, and only if each visual with an index found its place.
  std::set<size_t> bound;
  bool all_bound = true;
  bool any_index = false;
  if (visuals.is_array())
    for (const Value& visual : visuals) {
      auto index = as_unsigned(member(visual, "section_index"));
      // A visual without a section index neither helps nor spoils the binding of the others.
      if (!index) continue;
      any_index = true;
      std::optional<size_t> pos;
      // After a reconciled edit the index is used directly as the position in the text. After an
      // edit without reconciliation pos stays empty, so binding fails.
      if (reconciled) {
        pos = *index;
      } else if (!edited && sections.is_array()) {
        // In an unedited document the index first leads to a stored section, then its heading
        // leads to a position in the text. Each of these steps has to give exactly one result.
        const Value* match = nullptr;
        size_t matches = 0;
        for (const Value& sec : sections)
          if (as_unsigned(member(sec, "index")) == index) {
            match = &sec;
            ++matches;
          }
        if (matches == 1) {
          auto heading = as_string(member(*match, "heading"));
          size_t same = 0;
          for (const Value& sec : sections) same += heading && as_string(member(sec, "heading")) == heading;
          if (heading && same == 1) {
            size_t found = 0;
            for (size_t i = 0; i < split.sections.size(); ++i)
              if (heading_of(split.sections[i].heading_line) == *heading) {
                pos = i;
                ++found;
              }
            if (found != 1) pos.reset();
          }
        }
      }
      if (!pos || *pos >= split.sections.size() || !unique_heading_line(*pos)) {
        all_bound = false;
        break;
      }
      bound.insert(*pos);
    }
  // One failed visual clears the whole set, so no paragraph is removed on a partly matched
  // document.
  if (!all_bound || !any_index) bound.clear();

  if (!structure_version_123(structure) && !bound.empty()) {
    const Value& paragraphs = member(view, "paragraphs");
    if (paragraphs.is_array())
      for (const Value& p : paragraphs) {
        auto original = as_string(member(p, "original"));
        // Only paragraphs explicitly marked as covered, and found in a section with a visual, may
        // be dropped from the text.
        if (!original || member(p, "covered") != true) continue;
        auto where = locate_covered_paragraph(text, *original);
        if (!where || !bound.contains(where->index)) continue;
        auto trim_lf = [](std::string_view v) {
          while (!v.empty() && v.front() == '\n') v.remove_prefix(1);
          while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
          return v;
        };
        const std::string_view want = trim_lf(*original);
        std::string rebuilt;
        size_t at = 0;
        bool first = true;
        // Rebuilds the text from blocks separated by "\n\n" and leaves out those equal to the
        // covered paragraph. The separators stay: dropping "B" from "A\n\nB\n\nC" gives
        // "A\n\n\n\nC", which Markdown reads as one paragraph break.
        for (;;) {
          size_t next = text.find("\n\n", at);
          std::string_view block = std::string_view(text).substr(at, next == std::string::npos ? std::string::npos
                                                                                                : next - at);
          if (!first) rebuilt += "\n\n";
          first = false;
          // Both sides are compared without outer line feeds, because three or more line feeds in
          // a row leave some attached to the next block.
          if (trim_lf(block) != want) rebuilt += block;
          if (next == std::string::npos) break;
          at = next + 2;
        }
        text = std::move(rebuilt);
      }
  }

  std::vector<std::string> rendered;
  if (visuals.is_array())
    for (const Value& visual : visuals) rendered.push_back(render_visual_markdown(visual, interface_locale, with_citations));
  if (rendered.empty()) return text;
  // Avoids a dangling separator when the document has visuals but no text of its own.
  if (core::unicode::is_blank(text)) return join(rendered, "\n\n");
  return join(rendered, "\n\n") + "\n\n" + text;
}

}  // namespace summaries
