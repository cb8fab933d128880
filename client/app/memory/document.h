#pragma once
// A workspace's memory: one document of kind "memory" per workspace (a folder id, or the empty
// text for recordings in no folder) holding the chosen recordings, the extracted facts, the
// per-recording cache, the user's review decisions, and the status and step text the view shows.
//
// Status: idle (default, sources saved) -> working (extraction requested) -> ready / failed /
// interrupted (the job, only while the document is still its own: same `version`, still
// "working"); any -> cancelled (cancel request, a review decision while working); working ->
// interrupted at start-up and quit. Every user change saves with a new `version`; the job's
// guarded rewrites keep the version, so a job notices a change by the version moving on.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace memory {

inline constexpr std::string_view kMemoryKind = "memory";
inline constexpr std::string_view kStepChoose = "Choose recordings to build memory";
inline constexpr std::string_view kStepSourcesSaved = "Sources saved. Extract to update memory.";
inline constexpr std::string_view kStepWaitingForModel = "Waiting for the local model";
inline constexpr std::string_view kStepPreparing = "Preparing the local language model";
inline constexpr std::string_view kStepConflictCheck = "Checking for changes and conflicting facts";
inline constexpr std::string_view kStepUpToDate = "Memory is up to date";
inline constexpr std::string_view kStepFailed = "Extraction could not finish. Previous memories are preserved.";
inline constexpr std::string_view kStepWaitingForLive = "Waiting for live recording; incomplete stage will restart";
inline constexpr std::string_view kStepInterrupted = "Interrupted when the app closed. Extract again to resume.";
inline constexpr std::string_view kStepCancelling = "Cancellation requested. The local model may take a moment to stop.";
inline constexpr std::string_view kStepReviewSaved = "Review decision saved. Extract again to refresh remaining sources.";
inline constexpr std::string_view kMemoryChanged = "Memory sources or review decisions changed. Extract again.";
inline constexpr unsigned kConflictCheckProgress = 85;

// "memory:" + the workspace id.
std::string memory_document_id(std::string_view workspace_id);
core::json::Value default_memory_document(std::string_view workspace_id);

// The stored document, or the default one (not stored). A workspace id names a folder record,
// whose absence is the record store's error.
core::Result<core::json::Value> load_memory_document(storage::Connection& conn, std::string_view workspace_id);
// A new random `version` and `updated_at`, then stored.
core::Status save_memory_document(storage::Connection& conn, core::json::Value& document,
                                  const core::Clock& clock = core::real_clock());

// Setters: change the document, store nothing.
void set_step_preparing(core::json::Value& document);
void set_step_progress(core::json::Value& document, std::string_view text, uint64_t done, uint64_t total);
void set_step_streaming(core::json::Value& document, std::string_view step, uint64_t characters);
void set_step_fact_check(core::json::Value& document, uint64_t characters);
void set_step_waiting(core::json::Value& document);
void mark_interrupted(core::json::Value& document);
// While the processing service shuts down the failure is an interruption.
void mark_failed(core::json::Value& document, std::string_view error, bool shutting_down);

// The document is still the job's: the job's version, status "working".
bool job_owns_document(const core::json::Value& document, std::string_view job_version);
// Takes the writer lock, refuses with kMemoryChanged unless the job owns the document, applies
// `change` and stores without a new version.
core::Status guarded_memory_rewrite(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                    std::string_view job_version,
                                    const std::function<void(core::json::Value&)>& change);

// The memory job's guarded rewrites: each takes the writer lock, refuses with kMemoryChanged
// unless the document still has the job's version and is "working", and stores without a new
// version.
core::Status record_extraction_failure(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                       std::string_view job_version, std::string_view error, bool shutting_down);
core::Status record_extraction_waiting(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                       std::string_view job_version);
core::Status record_conflict_check(workspace_database::WorkspaceWriter& writer, std::string_view workspace_id,
                                   std::string_view job_version);

// Start-up and quit: every "working" document becomes "interrupted" (version kept). The first
// store error ends the pass.
core::Status interrupt_working_documents(storage::Connection& conn);

// Whether `value` names any of `ids` under the recording-id keys, at any depth.
bool mentions_any_memo(const std::set<std::string>& ids, const core::json::Value& value);
// The permanent deletion of recordings: their sources, facts, cache entries and everything that
// pointed to the removed facts leave every memory; an untouched document is not saved.
core::Status remove_purged_recording(storage::Connection& conn, const std::vector<std::string>& purged_ids,
                                     const core::Clock& clock = core::real_clock());

}  // namespace memory
