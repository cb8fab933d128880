#pragma once
// Checks of a generated document before it is kept: citation markers against the segments the
// text may cite, the document's sections and action lists, action item texts, and distinct point
// titles. Each check gives the first rule broken as a fixed message.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

using SourceIdSet = std::set<uint64_t>;

core::Result<std::unordered_set<uint64_t>> parse_citations(std::string_view text, const SourceIdSet& allowed);
// Nothing when the document passes, else the message of the first broken rule.
std::optional<std::string> validate_document(const core::json::Value& document, uint64_t template_sections,
                                             const SourceIdSet& allowed);
core::Result<std::string> action_item_text(const core::json::Value& item);
bool has_uncited_action(const core::json::Value& actions);
// Rewrites repeated `point` titles in place (a fact of the detail, else a number).
void disambiguate_point_titles(std::vector<core::json::Value>& points);

// The ballot-box characters, or a task-box bracket pair on any line.
bool has_checkbox_markup(std::string_view text);
// The readable-content test.
bool has_usable_content(std::string_view text);
core::Result<std::vector<uint64_t>> read_action_source_ids(const core::json::Value& action, const SourceIdSet& allowed);

}  // namespace summary_generation
