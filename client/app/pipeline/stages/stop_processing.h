#pragma once
// Stopping a recording's processing, optionally moving it to the Trash in the same step. The memo
// is settled in one transaction under the service lock; only after the commit is the running job
// cancelled, its queued jobs withdrawn and a paused transcription woken, so a job that reacts to
// its cancel flag already finds the stopped memo stored. A stop the full disk keeps from being
// written still stops: it answers the stopped memo, which readers see until it is written.
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/ai_service.h"
#include "workspace_database/writer.h"

namespace pipeline {

inline constexpr std::string_view kRecordingInTrash = "Recording is in Trash";
inline constexpr std::string_view kBatchResultsNotArray = "The batch record has no results list";

// `batch`: the caller's `workspace_batch` record; this memo's result is appended and saved with
// the memo, and the caller's copy replaced after the commit.
core::Result<core::json::Value> stop_memo_processing(AiService& service, workspace_database::WorkspaceWriter& writer,
                                                     std::string_view memo_id, bool trash,
                                                     core::json::Value* batch = nullptr,
                                                     const core::Clock& clock = core::real_clock());

// A copy of the batch record with this memo's "succeeded" result appended; an error when the
// record's `results` is not a list.
core::Result<core::json::Value> append_batch_result(const core::json::Value& batch, const core::json::Value& memo);

}  // namespace pipeline
