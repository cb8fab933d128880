#pragma once
// The undo and redo stacks of an export-copy draft (`past`, `future`, `last_group`). An entry is a
// snapshot of what a step can change: the draft's block edits, manual candidates and automatic
// protection state, and the memo's shared rules (the plan's entities and custom terms). Rules
// are shared by every document of the memo, so an entry of a rule step remembers the plan the step
// left, and undo refuses once another document has moved the plan on.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction_editor {

inline constexpr size_t kHistoryEntries = 50;
inline constexpr size_t kHistoryBytes = 8'000'000;

// The draft's automatic protection state with every member defaulted.
core::json::Value automatic_state(const core::json::Value& draft);
// {entities, custom_terms} of a plan or an entry.
core::json::Value plan_projection(const core::json::Value& plan);
// SHA-256 of the compact text of the plan's `explicit_choices` (null when absent).
std::string intent_digest(const core::json::Value& plan);

core::json::Value history_snapshot(const core::json::Value& draft, const core::json::Value& plan, bool plan_effect);
// Appends `entry` to `past` unless it joins the draft's current group; `future` is emptied.
void record_history(core::json::Value& draft, core::json::Value entry, std::string_view group);
// After a rule step: the last entry of `past` remembers the plan the step left.
void mark_rule_step(core::json::Value& draft, const core::json::Value& plan_after);

// "undo" (true) or "redo" (false) on the draft, writing the plan back for a rule step. On failure
// the draft is unchanged (the caller's transaction rolls the plan back).
core::Status undo_or_redo(storage::Connection& conn, std::string_view memo_id, core::json::Value& draft, bool undo);

}  // namespace redaction_editor
