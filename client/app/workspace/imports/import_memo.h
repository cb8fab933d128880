#pragma once
// The import body: one complete import session becomes a new memo. It checks the session and the
// file, builds the memo with its defaults and the recorder provenance the caller passed, guards
// recorder imports against tombstones and makes their audio durable, writes the memo in one
// transaction, closes the session (which releases its version access) and then either submits
// processing or leaves the memo to the pipeline's scan of waiting recordings.
//
// Holds the session table for its whole run and the writer from the folder check to the commit
// (order: sessions, then writer). Every failure before the commit leaves the session as it was, so
// a finish can be retried or cancelled. Fault point "import.final_flush" fails the recorder flush.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "workspace/imports/import_sessions.h"

namespace workspace {

inline constexpr std::string_view kNotFinishedSaving = "The audio file has not finished saving";
inline constexpr std::string_view kRecorderIdExists =
    "Recorder import ID already exists; existing recording was preserved";
inline constexpr std::string_view kMissingImportDirectory = "Missing import directory";
inline constexpr std::string_view kFinalFlushFailed = "Recorder import final durable flush failed: ";

core::Result<core::json::Value> create_memo_from_import(ImportContext ctx, std::string id,
                                                        const core::json::Value& options);

// The summary languages a memo may ask for, byte for byte.
bool is_supported_summary_language(std::string_view language);

}  // namespace workspace
