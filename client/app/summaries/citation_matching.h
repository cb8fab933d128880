#pragma once
// Tests and parsers over a summary document's citations, shared by the summary engine and the
// summary document code. Pure functions of their arguments.
//
// Blank: empty after trimming Unicode white space. Same value: JSON value equality (numbers as the
// integers or floats they hold).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace summaries {

// The point text a Markdown line holds, or nothing (the summary documents' plain-line reader).
using PlainLineReader = std::function<std::optional<std::string>(std::string_view line)>;

// A copy of the first `source_segments` object whose `id` is the non-negative integer n and whose
// `text` is a non-blank string.
std::optional<core::json::Value> find_cited_segment(const core::json::Value& document, uint64_t n);

// A point's `lead` and `text` joined by " — " (either alone when the other is empty).
std::string point_display_text(const core::json::Value& point);

// Whether a stored row is one of the rows that an edited point replaces.
bool row_matches_point(const std::optional<std::string>& expected_display_text, std::string_view section_kind,
                       const core::json::Value& edited_node, const core::json::Value& reference_point,
                       const core::json::Value& row);

bool is_uncited_line_point(const std::optional<std::string>& expected_line, const core::json::Value& point,
                           const PlainLineReader& read_line);

bool is_cited_line_point(const core::json::Value& document, const std::optional<std::string>& expected_line,
                         const std::vector<uint64_t>& expected_ids, const core::json::Value& point,
                         const PlainLineReader& read_line);

struct SourceTextRun {
  std::string text;
  std::vector<uint64_t> source_ids;
  bool operator==(const SourceTextRun&) const = default;
};
// Nothing for a blank run; otherwise the run (untrimmed) with a copy of the current ids.
std::optional<SourceTextRun> source_text_run(std::u32string_view characters,
                                             const std::vector<uint64_t>& source_ids);

}  // namespace summaries
