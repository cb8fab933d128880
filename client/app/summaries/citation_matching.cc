/*
 * Compares the points, rows and segments stored in a summary document with what a caller expects.
 * The row test joins lead and text into one display string, while the two line tests pass a
 * point's text through the caller's reader. The cited-line test also looks up each id in the
 * document's segments, so an id counts only when there is text behind it.
 */
#include "summaries/citation_matching.h"

#include <algorithm>

#include "core/unicode.h"
#include "summaries/markdown_lines.h"
#include "summary_generation/summary_orderings.h"

namespace summaries {

namespace json = core::json;

namespace {

// Same test as find_cited_segment, without copying the segment. A blank segment with id n does not
// end the search, so a later non-blank one with the same id still counts.
bool has_nonblank_segment(const json::Value& document, uint64_t n) {
  const json::Value& segments = json::member(document, "source_segments");
  if (!segments.is_array()) return false;
  for (const auto& s : segments) {
    auto id = json::as_unsigned(json::member(s, "id"));
    auto text = json::as_string(json::member(s, "text"));
    if (id && *id == n && text && !core::unicode::is_blank(*text)) return true;
  }
  return false;
}

// A missing text is read as an empty line, so the reader decides what that gives.
std::optional<std::string> line_text_of(const json::Value& point, const PlainLineReader& read_line) {
  auto text = json::as_string(json::member(point, "text"));
  return read_line(text ? *text : std::string_view());
}

bool nonempty_array(const json::Value& v) { return v.is_array() && !v.empty(); }

}  // namespace

std::optional<json::Value> find_cited_segment(const json::Value& document, uint64_t n) {
  const json::Value& segments = json::member(document, "source_segments");
  if (!segments.is_array()) return std::nullopt;
  for (const auto& s : segments) {
    auto id = json::as_unsigned(json::member(s, "id"));
    auto text = json::as_string(json::member(s, "text"));
    if (id && *id == n && text && !core::unicode::is_blank(*text)) return s;
  }
  return std::nullopt;
}

std::string point_display_text(const json::Value& point) {
  std::string lead(json::as_string(json::member(point, "lead")).value_or(""));
  std::string text(json::as_string(json::member(point, "text")).value_or(""));
  if (lead.empty()) return text;
  if (text.empty()) return lead;
  return lead + " — " + text;
}

bool row_matches_point(const std::optional<std::string>& expected_display_text, std::string_view section_kind,
                       const json::Value& edited_node, const json::Value& reference_point, const json::Value& row) {
  const json::Value& item = json::member(row, "item");
  if (!expected_display_text || *expected_display_text != point_display_text(item)) return false;
  // In a "nodes" section the display text is not enough: the edited node's text must also equal
  // the item's label.
  if (section_kind == "nodes" && !json::strict_equal(json::member(edited_node, "text"), json::member(item, "label")))
    return false;
  const json::Value& ids = json::member(item, "source_ids");
  // An empty list must be refused here, since all_of below would be true for it.
  if (!nonempty_array(ids)) return false;
  const json::Value& reference = json::member(reference_point, "source_ids");
  if (!reference.is_array()) return false;
  // The row's ids need only be a subset of the reference's: [2] against [1, 2] matches, [2, 3]
  // does not.
  return std::all_of(ids.begin(), ids.end(), [&](const json::Value& id) {
    return std::any_of(reference.begin(), reference.end(), [&](const json::Value& r) { return json::strict_equal(r, id); });
  });
}

bool is_uncited_line_point(const std::optional<std::string>& expected_line, const json::Value& point,
                           const PlainLineReader& read_line) {
  auto verification = json::as_string(json::member(point, "verification"));
  if (!verification || *verification != "uncited") return false;
  if (nonempty_array(json::member(point, "source_ids"))) return false;
  // Compares optionals, so a line the reader rejects matches an expected line of nothing.
  return line_text_of(point, read_line) == expected_line;
}

bool is_cited_line_point(const json::Value& document, const std::optional<std::string>& expected_line,
                         const std::vector<uint64_t>& expected_ids, const json::Value& point,
                         const PlainLineReader& read_line) {
  const json::Value& ids = json::member(point, "source_ids");
  // An empty array passes and then matches only empty expected_ids.
  if (!ids.is_array()) return false;
  std::vector<json::Value> elements(ids.begin(), ids.end());
  for (const auto& e : elements) {
    auto n = json::as_unsigned(e);
    // Ids are checked before sorting, which is what makes the unchecked dereference further down
    // valid.
    if (!n || *n > kMaxSafeInteger || !has_nonblank_segment(document, *n)) return false;
  }
  summary_generation::sort_segment_numbers(elements);
  std::vector<uint64_t> sorted;
  for (const auto& e : elements) sorted.push_back(*json::as_unsigned(e));
  // Sorting has put equal ids side by side, so [4, 4] is refused here.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
  if (line_text_of(point, read_line) != expected_line) return false;
  // Stored order does not matter, but expected_ids must already be in the sort's order.
  return sorted == expected_ids;
}

std::optional<SourceTextRun> source_text_run(std::u32string_view characters, const std::vector<uint64_t>& source_ids) {
  std::string text = core::unicode::encode_utf8(characters);
  if (core::unicode::is_blank(text)) return std::nullopt;
  return SourceTextRun{std::move(text), source_ids};
}

}  // namespace summaries
