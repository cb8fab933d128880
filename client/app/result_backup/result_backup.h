#pragma once
// The result backup: before a new transcription result replaces a memo's transcript, speakers and
// notes, the previous members and summary documents are kept in one row per memo
// (`recording_result_backup`), so the recording view can offer to go back.
//
// Both operations run on the writer connection under the writer lock, held by their callers.
// A restore is one transaction: it writes everything or nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace result_backup {

using core::json::Value;

inline constexpr std::string_view kMissingRecordingId = "Missing recording ID";
inline constexpr std::string_view kBusy = "Finish or cancel processing before restoring results";
inline constexpr std::string_view kInTrash = "Restore this recording from Trash first";
inline constexpr std::string_view kNoBackup = "No previous results are available";
inline constexpr std::string_view kInvalidBackup = "Invalid result backup";
inline constexpr std::string_view kInvalidSummaryBackup = "Invalid summary backup";
inline constexpr std::string_view kRestoredStep = "Previous transcript and AI results restored";

// The memo members a backup keeps, in this order.
const std::vector<std::string_view>& backed_up_members();

// Inside the caller's transaction; writes nothing when there is nothing to keep.
core::Status capture_result_backup(storage::Connection& conn, const Value& memo);
// The decorated memo after the restore.
core::Result<Value> restore_results(storage::Connection& writer, std::string_view memo_id);
// Any failure counts as false.
bool has_result_backup(storage::Connection& conn, std::string_view memo_id);
// Each row as [column 0 as text or null, column 1 as text or null], with the memo id as ?1.
core::Result<std::vector<Value>> query_pairs(storage::Connection& conn, std::string_view memo_id,
                                             std::string_view statement);

std::string sql_error_text(const core::Error& error);
std::string json_error_text(const core::Error& error);

}  // namespace result_backup
