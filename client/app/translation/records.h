#pragma once
// Translation records: one record of kind "translation" per recording and requested target
// language, in the generic records table, and the operations the front end reaches directly
// (request, edit, list) plus what the memo reads and the permanent deletion need.
//
// Every function runs on the caller's connection; writers hold the workspace writer lock from the
// first load to the save, so a record's read-check-write is atomic against the job, and the
// `job_token` is the only hand-over: whoever replaces it takes the record from a running job.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace translation {

inline constexpr std::string_view kRecordKind = "translation";
inline constexpr int64_t kContextTokens = 4096;

inline constexpr std::string_view kOnlyTranscript = "Only transcript translation is available";
inline constexpr std::string_view kRecordingInTrash = "Recording is in Trash";
inline constexpr std::string_view kExpectedHashForm = "Expected source hash must be a SHA-256 value";
inline constexpr std::string_view kSourceChangedReopen = "Source changed. Reopen translation or export before continuing.";
inline constexpr std::string_view kTranslationChanged = "The translation changed. Reopen it before saving.";
inline constexpr std::string_view kSourceChangedEdit = "The source changed. Update translation before editing.";
inline constexpr std::string_view kEnterFind = "Enter text to find";
inline constexpr std::string_view kOperationNotSupported = "This translation operation is not supported";

// "translation:" + the JSON hash of [memo id, "transcript", "", target].
std::string translation_record_id(std::string_view memo_id, std::string_view target);
core::json::Value new_translation_record(std::string_view id, std::string_view memo_id, std::string_view target);

// The models translation prefers, most preferred first; the first installed one wins.
inline constexpr std::string_view kPreferredModels[] = {"qwen3.5-2b", "qwen3.5-4b", "gemma-4-e4b", "qwen3.5-9b",
                                                        "qwen3-8b"};
inline constexpr std::string_view kFallbackModel = "qwen3.5-4b";
using ModelInstalled = std::function<bool(std::string_view model)>;
std::string preferred_translation_model(const ModelInstalled& installed);

// The memo's records, newest row first. A row whose payload does not read as JSON is skipped,
// so one damaged row cannot break every read and save of its recording.
core::Result<std::vector<core::json::Value>> list_memo_translations(storage::Connection& conn,
                                                                     std::string_view memo_id);
// One member per record with a text id (the first of an id wins), each annotated against the
// current source hash; the list views' `translation_artifacts`.
core::json::Value artifact_summaries(const std::vector<core::json::Value>& records,
                                     const std::optional<std::string>& source_hash);
// Sets `translation_artifacts` (record id -> record view); a failed listing leaves the memo as it was.
void attach_translation_artifacts(storage::Connection& conn, core::json::Value& memo);
// Deletes every record of the memo; the first failure is returned.
core::Status delete_memo_translations(storage::Connection& conn, std::string_view memo_id);

// Nothing, a hash, or kExpectedHashForm; then the byte-for-byte comparison with the current hash.
core::Result<std::optional<std::string>> parse_expected_source_hash(const core::json::Value& body);
core::Status check_expected_source_hash(const std::string& current, const std::optional<std::string>& expected);

struct RequestOutcome {
  core::json::Value reply;  // the record as presented against the memo
  bool queue = false;       // whether the caller queues its job (after releasing the lock)
};
// The request of a translation, steps after the version access and the writer lock: validates
// the body, and creates, resets or reuses the record.
core::Result<RequestOutcome> request_transcript_translation(storage::Connection& conn, std::string_view memo_id,
                                                            const core::json::Value& body,
                                                            const std::string& preferred_model);
// Find and replace in a ready translation of the current source.
core::Result<core::json::Value> edit_translation(storage::Connection& conn, std::string_view memo_id,
                                                 std::string_view translation_id, const core::json::Value& body);

// The revision after `stored`: +1 of a non-negative integer, else 1.
int64_t next_revision(const core::json::Value& stored);
// Whether `deleted_at` is present and not null.
bool in_trash(const core::json::Value& memo);
std::string new_job_token();

}  // namespace translation
