#pragma once
// Small position and id rules the export-copy editor shares: from a source position to its place
// in the protected copy, range containment, and the ids another rendering used for an occurrence.
// Spans are JSON objects {surface, start, end[, output_start, output_end]}; a member counts as an
// integer only when it is a non-negative integer. All pure.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"

namespace redaction_editor {

// Alias id (another rendering) -> the id standing for it here.
using IdAliasMap = std::map<std::string, std::string>;

// The position in the protected copy of `position` of the source, given one surface's applied spans.
// Strictly inside a span it is the span's output start (or end, `at_end`). Nothing when a span has
// no integer start or end, or the output side needed is not an integer.
std::optional<uint64_t> output_position(uint64_t position, std::span<const core::json::Value> applied, bool at_end);

// True when some span of `list` of the same surface starts at or before and ends at or after `span`.
bool span_contained(const core::json::Value& span, std::span<const core::json::Value> list);

// The aliases whose target is the record's `id`, in map order.
std::vector<std::string> equivalent_ids_of(const IdAliasMap& aliases, const core::json::Value& record);
// Sets `equivalent_ids` (sorted) on every record that has aliases; the others stay as they were.
void attach_equivalent_ids(std::span<core::json::Value> records, const IdAliasMap& aliases);

}  // namespace redaction_editor
