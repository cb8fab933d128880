#pragma once
// The cloud tables of the workspace database: conversations, messages, runs, and the per-recording
// lifecycle generation that lets a request notice its recording was trashed, deleted or replaced
// after submission. Triggers on memo_meta raise the generation on insert, trash and delete, cancel
// a trashed recording's open runs (`invalidated` true) and delete a deleted recording's rows.
//
// Runs on the caller's connection; callers hold the workspace writer.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace cloud_ai {

inline constexpr std::string_view kInterruptedText =
    "Application stopped before this run completed. A send attempt may have incurred cost.";

// Creates what is missing (repeatable) and turns every "submitted" or "running" run into
// "interrupted": nothing is running when a workspace opens.
core::Status create_tables(storage::Connection& conn);
// 0 when the recording has no lifecycle row.
core::Result<int64_t> memo_lifecycle_generation(storage::Connection& conn, std::string_view memo_id);
// The payloads of the matching runs, newest first; an empty id matches every row.
core::Result<std::vector<core::json::Value>> list_runs(storage::Connection& conn, std::string_view memo_id,
                                                       std::string_view conversation_id);
// The guarded write of a payload: refused (0 rows) once the run was invalidated. The count changed.
core::Result<int64_t> write_run_payload(storage::Connection& conn, const core::json::Value& payload);

}  // namespace cloud_ai
