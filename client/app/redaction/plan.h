#pragma once
// A memo's redaction plan: the reviewer's standing decisions, custom terms, pseudonym counters and
// the identities that keep a pseudonym stable across edits. Every write goes through
// normalize_plan; update_plan never takes a client's counters or pseudonyms directly. The plan is
// stored whole, as compact JSON, in `redaction_plans` (one row per memo, none until first written).
//
// Storage calls run on the caller's connection and take no lock: a read followed by a write is
// atomic only under the caller's writer lock.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction {

inline constexpr std::string_view kPlanTable = "redaction_plans";

// The plan readers get for a memo without a stored plan.
core::json::Value default_plan(std::string_view memo_id);

core::Result<core::json::Value> normalize_plan(std::string_view memo_id, const core::json::Value& input);
core::Result<core::json::Value> update_plan(storage::Connection& conn, std::string_view memo_id,
                                            const core::json::Value& input,
                                            const std::map<std::string, std::string>& reserved_pseudonyms,
                                            const std::optional<core::json::Value>& automatic_pseudonyms);
core::Result<core::json::Value> save_plan(storage::Connection& conn, std::string_view memo_id,
                                          const core::json::Value& input);

// Distinct, non-blank texts of an array, each at most `max_chars` characters, cut to `max_count`.
std::vector<std::string> bounded_text_list(const core::json::Value& list, size_t max_count, size_t max_chars);
bool decision_covers_occurrence(const core::json::Value& decision, const core::json::Value& occurrence,
                                bool ignore_exclusions);
// SHA-256 of the compact text of the plan as read.
std::string plan_digest(const core::json::Value& plan);

core::Status create_plan_table(storage::Connection& conn);
core::Result<core::json::Value> load_plan(storage::Connection& conn, std::string_view memo_id);
core::Status upsert_plan(storage::Connection& conn, std::string_view memo_id, const core::json::Value& plan);
core::Status delete_plan(storage::Connection& conn, std::string_view memo_id);
core::Result<core::json::Value> load_automatic_pseudonym_groups(storage::Connection& conn, std::string_view memo_id);

}  // namespace redaction
