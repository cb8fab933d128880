#pragma once
// The Trash's database objects and its retention period.
//
// Schema: indexes over `records` for the recorder rows the purge touches, the merge-edge table
// `trash_merge_edges` kept in step with every memo's `merge_sources` by three triggers, and the
// lineage view they read. Made sure of at every open; the edge table is filled from the existing
// memos only when it is first created.
//
// Retention: `trash_retention_days` (0, 7, 30 or 90; 0 never purges) and `trash_retention_since`
// in the preferences record. Every change restarts the period, so nothing expires until a whole
// period has passed since the change.
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "storage/sqlite.h"

namespace trash {

inline constexpr std::string_view kInvalidRetention = "Invalid Trash retention period";
inline constexpr int64_t kDefaultRetentionDays = 30;

core::Status ensure_schema(storage::Connection& writer);
// Sets the default period once, on a workspace whose preferences have no `trash_retention_since`.
// A preferences row whose text cannot be read, or whose id another kind holds, is left as it is
// (journaled as "skipped"), so it never stops a workspace from opening.
core::Status ensure_retention_defaults(storage::Connection& writer,
                                       const core::Clock& clock = core::real_clock());
// Checks `days` (a JSON integer: 0, 7, 30 or 90), writes both keys into `preferences` and saves it.
// Journals one "trash_retention_started" and one "trash_retention_finished" event.
core::Status set_retention(storage::Connection& writer, core::json::Value& preferences,
                           const core::json::Value& days, const core::Clock& clock = core::real_clock());
// Trashed at or before the answer means expired; nothing when no recording can expire yet.
core::Result<std::optional<core::SysNanos>> retention_cutoff(storage::Connection& conn, core::SysNanos now);

// Registers ensure_schema and ensure_retention_defaults as the workspace open's trash steps.
void install_open_steps();

}  // namespace trash
