#pragma once
// The body Markdown of a summary document: laid out from its structure record, or its stored
// Markdown behind its visual aids. Pure functions of the document; none fails.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace summaries {

// `with_citations` keeps the citation markers of structured points and visual items (the
// assistant's passages); display and export leave it off.
std::string summary_body_markdown(const core::json::Value& document, std::string_view interface_locale,
                                  bool with_citations);
std::string render_structure_markdown(const core::json::Value& document, std::string_view interface_locale,
                                      bool with_citations);

// A task-list line of the body, taken out and printed as a row of the action table.
struct TaskRow {
  bool checked = false;
  std::string text;
  std::vector<uint64_t> source_ids;
  bool operator==(const TaskRow&) const = default;
};
struct ExtractedTasks {
  std::string body;  // task lines and empty level-2 sections turned into blanks
  std::vector<TaskRow> rows;
};
ExtractedTasks extract_task_rows(std::string_view body);

// Whether a document section counts as one with body text when headings are localised.
bool section_has_body(const core::json::Value& section);

}  // namespace summaries
