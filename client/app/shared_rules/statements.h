#pragma once
// Fixed statements on the workspace database that several subsystems share, the commit rule of
// explicit transactions, and the lines printed for failed recorder clean-ups. (The writer-lock
// release with its "database_lock_slow" / "database_lock_wait" entries is the workspace writer's
// own: workspace_database/writer.h.)
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sqlite.h"

namespace shared_rules {

inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// Deletes the recording-integrity record of one recording; answers the rows deleted.
core::Result<int64_t> db_delete_integrity_record(storage::Connection& conn, std::string_view record_id);
// 1 for a conversation without messages, else one more than its highest ordinal.
core::Result<int64_t> db_next_message_ordinal(storage::Connection& conn, std::string_view conversation_id);
// The payload text of one cloud run; kNoRowsText when there is no such run.
core::Result<std::string> db_cloud_run_payload(storage::Connection& conn, std::string_view run_id);
// COMMIT; when the transaction is still open afterwards (the commit failed), ROLLBACK, whose own
// failure is dropped. Answers the commit's result: a failed commit never leaves a transaction open.
core::Status db_commit_or_rollback(storage::Connection& conn);

// One line per failure: "Recorder cleanup: <text>".
void print_recorder_cleanup_errors(const std::vector<std::string>& failures, std::FILE* out = stderr);

}  // namespace shared_rules
