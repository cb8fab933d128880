#pragma once
// Deleting a recording for good: its audio folder, the assistant's clips and the traces that cite
// it, then its rows, each step flushed to disk. The database side is split into the purge's begin
// and finish phases, so a memo left purging by an interrupted deletion is completed by the next
// sweep; every file step treats an entry that is already gone as removed.
//
// Locks: the caller holds the deletion lock shared; the purge lock serialises deletions and sweep
// batches; the writer is taken only around the database phases, never while files are removed.
// Named fault points "trash.<step>" fail each file step for the fault sweeps.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "shared/owned_paths.h"
#include "workspace/workspace_state.h"

namespace trash {

inline constexpr std::string_view kInvalidStorageDirectory = "Invalid recording storage directory";
using shared::kUnexpectedOwnedEntry;
inline constexpr std::string_view kMoveToTrashFirst = "Move this recording to Trash first";
inline constexpr std::string_view kPermanentDeletionDied = "Could not complete permanent deletion";

// True when the memo was purged, false when nothing was eligible. The sweep passes
// `expired_only` so the begin phase re-checks the memo against the current cutoff.
core::Result<bool> remove_recording_storage(workspace::WorkspaceState& ws, std::string_view memo_id,
                                            bool expired_only, const core::Clock& clock = core::real_clock());
// The user's deletion: waits for the purge lock; journals started and finished (or failed).
core::Result<bool> delete_permanently(workspace::WorkspaceState& ws, std::string_view memo_id,
                                      const core::Clock& clock = core::real_clock());
// Route task of DELETE memos/{id}?permanent=true; the deletion-lock hold ends with the task.
core::Result<core::json::Value> delete_permanently_task(workspace::WorkspaceState& ws, std::string memo_id,
                                                        workspace::DeletionLock::Hold hold);

// Shared with the assistant's sweeps, which sit below this module.
using shared::remove_owned_path;
using shared::sync_path;
// Event "trash_delete_failed".
void record_purge_failure(std::string_view operation_id, std::string_view memo_id);

}  // namespace trash
