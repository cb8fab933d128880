#pragma once
// The one routine through which running stages edit a memo, and the status writers on top of it.
// Ownership: a job owns its memo while the memo's `generation.id` equals the job's task id. The
// check runs under the workspace writer lock, in the same hold as the write, so a job that lost
// its recording to a newer attempt cannot overwrite the newer attempt's status.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace pipeline {

inline constexpr std::string_view kProcessingCancelled = "Processing cancelled";

// Hands a memo (whole, its meta fields or its processing view) to the recorder diagnostics after
// a write changed its processing state. A diagnostic: it never fails the write.
using ProcessingJournal = std::function<void(const core::json::Value& memo)>;

// Calls `journal` when set; anything it throws is dropped.
void journal_processing(const ProcessingJournal& journal, const core::json::Value& memo);

struct TaskRef {
  std::string memo_id;
  std::string task_id;
  const std::atomic<int32_t>* cancel = nullptr;
  // Whether the memo has a capture-integrity record (such memos take the full-record path), read
  // on the writer's connection while the update holds it. Unset: not known, so the full-record
  // path is taken.
  std::function<core::Result<bool>(storage::Connection& conn, std::string_view memo_id)> has_integrity_record;
  ProcessingJournal journal;
};

core::Status check_cancelled(const std::atomic<int32_t>& flag);

// Nothing when the memo's `generation.id` equals `task_id` and the memo is not deleted, else
// "This processing task no longer owns the recording". An empty `task_id` stands for a request
// without one, which equals an absent or null `generation.id`.
core::Status check_task_owns_recording(const core::json::Value& memo, std::string_view task_id);

using MemoEdit = std::function<void(core::json::Value& memo)>;

// Light path (when allowed, the memo needs no full body and has no integrity record): only the
// members the edit changed are stored, guarded again by the generation id. Otherwise the whole
// memo is loaded, edited, stamped and saved. Either way nothing is written unless the job owns
// the memo ("This processing task no longer owns the recording") and the edit changed it.
core::Status update_memo_under_task(workspace_database::WorkspaceWriter& writer, const TaskRef& job,
                                    std::vector<std::string> extra_keys, bool light_allowed, const MemoEdit& edit,
                                    const core::Clock& clock = core::real_clock());

core::Status publish_transcription_status(workspace_database::WorkspaceWriter& writer, const TaskRef& job,
                                          std::string_view status, std::string_view text,
                                          std::optional<uint64_t> progress, const core::Clock& clock = core::real_clock());

// The progress phase of the summary stage that a summary status text reports, if any.
std::optional<std::string_view> summary_progress_phase(std::string_view text, bool cloud);

// The status write alone; the phase its text reports is returned for the job's progress step
// (the overload over the job host in job_progress.h reports it).
core::Result<std::optional<std::string_view>> publish_summary_status(workspace_database::WorkspaceWriter& writer,
                                                                     const TaskRef& job, std::string_view text,
                                                                     bool cloud_summary,
                                                                     const core::Clock& clock = core::real_clock());

}  // namespace pipeline
