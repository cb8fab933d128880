#pragma once
// The compact summary schema of one source part and its conversion into the grammar that
// constrains the local model's answer (GBNF, as the local server reads it).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

inline constexpr std::string_view kUnexpectedSchemaField = "Unexpected compact summary schema field";

// Exactly `section_count` sections of at most `points_limit` points, each point citing 1 to 6 of
// the allowed line ids.
core::json::Value compact_summary_schema(uint64_t section_count, const std::set<uint64_t>& allowed_ids,
                                         uint64_t points_limit);

// The ids in ascending order.
std::vector<uint64_t> collect_positions(const std::set<uint64_t>& ids);

// The fixed preamble, then the rules of `schema` under the name "root" (always the last line).
core::Result<std::string> grammar_from_schema(const core::json::Value& schema);

// Appends the rules of one node, sub-rules first, its own rule last.
core::Status json_schema_to_grammar(const core::json::Value& schema, const std::string& rule_name, std::string& out);

}  // namespace summary_generation
