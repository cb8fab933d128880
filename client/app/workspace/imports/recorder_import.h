#pragma once
// A file downloaded from the recorder becomes a memo through the import sessions: a session is
// opened for it, filled with a verified copy (SHA-256 and size checked, flushed to disk) instead of
// front-end pieces, re-keyed under the caller's recorder import id and finished by the import body.
// A retried batch item finds the memo it made before and gets it back without a second copy.
//
// The import id may come in any textual UUID form; the memo, its folder and the session key always
// use the canonical lower-case hyphenated form, so the memo can later be deleted for good.
//
// One recorder import at a time per import id: a second call while one runs is refused with
// "Recorder import already running for this ID", and a session is never re-keyed over another
// one, so the memo is always built on this call's own copy. A failed import removes its copy only
// when no committed memo references it.
//
// The session table is held for the whole copy (front-end chunks wait meanwhile); the writer only
// for the lookups and the history update of a reused memo. Cancellation is cooperative: looked at
// before the source is opened, after every 1 MiB block and once after the copy. After any failure
// there is no session and no copy left. Fault points "recorder_import.sync_data" and
// "recorder_import.full_flush" fail the flush.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace/imports/import_sessions.h"

namespace workspace {

inline constexpr std::string_view kInvalidRecorderImportId = "Invalid recorder import ID";
inline constexpr std::string_view kPreviouslyImportedMoved =
    "Previously imported recording moved or was deleted. Restore it before continuing this batch";
inline constexpr std::string_view kMissingMemoId = "Missing memo ID";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kInvalidAudioFilename = "Invalid audio filename";
inline constexpr std::string_view kInvalidAudioExtension = "Invalid audio extension";
inline constexpr std::string_view kDurableFlushFailed = "Recorder import durable flush failed: ";
inline constexpr std::string_view kRecorderAudioChanged = "Recorder audio changed during import";
inline constexpr std::string_view kRecorderImportRunning = "Recorder import already running for this ID";
inline constexpr std::string_view kRecordingSavedEvent = "recording-saved";
inline constexpr size_t kRecorderCopyBlock = 1'048'576;

// The memo with `_recorder_import_created` (true when this call made it).
core::Result<core::json::Value> import_recorder_file(ImportContext ctx, std::string_view import_id,
                                                     const std::filesystem::path& source,
                                                     const core::json::Value& options,
                                                     const std::atomic<uint32_t>& cancel);

}  // namespace workspace
