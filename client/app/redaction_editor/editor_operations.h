#pragma once
// The operations a change of the export-copy editor carries (besides undo and redo): block edits,
// rule changes, automatic protection and the rebase onto a changed source. Each works on the
// caller's copy of the draft inside the change request's transaction; the caller stores the draft,
// bumps its revision and commits, or rolls everything back on failure.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace redaction_editor {

inline constexpr size_t kEditMaxChars = 60'000;
inline constexpr size_t kManualCandidatesMax = 2000;

// "edit", "reset" and "resolve" on the block the action names.
core::Status change_block(storage::Connection& conn, const core::json::Value& memo, core::json::Value& draft,
                          std::span<const core::json::Value> current, std::string_view type,
                          const core::json::Value& action);
// Drops the edit of a block the copy no longer has.
core::Status resolve_orphan(storage::Connection& conn, const core::json::Value& memo, core::json::Value& draft,
                            std::span<const core::json::Value> current, const core::json::Value& action);
// Stores `action` as the memo's plan, renews the explicit choices it touches, prunes the draft's
// managed decisions and remembers the selected candidates. `plan_before` is the plan as read.
core::Status change_rules(storage::Connection& conn, std::string_view memo_id, const core::json::Value& plan_before,
                          core::json::Value& draft, const core::json::Value& action);
// Recomputes the draft's automatic protection. The reply when nothing changed: the caller then
// commits without storing the draft and without a new revision.
core::Result<std::optional<core::json::Value>> change_automatic(storage::Connection& conn, const core::json::Value& memo,
                                                                const core::json::Value& plan, core::json::Value& draft,
                                                                std::span<const core::json::Value> current,
                                                                const core::json::Value& action);
// Archives the draft and moves it onto the current surfaces the client reviewed.
core::Status rebase_draft(storage::Connection& conn, const core::json::Value& memo, core::json::Value& draft,
                          std::span<const core::json::Value> current, const core::json::Value& body);

// Ids of decisions some draft of the memo still manages under the plan's current explicit choices.
core::Result<std::set<std::string>> shared_managed_ids(storage::Connection& conn, std::string_view memo_id,
                                                       const core::json::Value& plan);
// Removes the managed entries the plan no longer carries or the action's candidates touch.
// `touched` are the records of the rule change's selected candidates.
void prune_managed(core::json::Value& managed, const core::json::Value& plan, std::span<const core::json::Value> touched);

}  // namespace redaction_editor
