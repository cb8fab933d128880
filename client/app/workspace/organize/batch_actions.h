#pragma once
// Batch actions on up to 256 recordings ("stop" or "trash"), idempotent per request id: the record
// "workspace-batch:<request id>" keeps the first request and one result per handled recording, so
// a repeated request resumes where the first one stopped instead of acting twice.
//
// The processing service's batch lock is held for the whole run (one batch at a time); the writer
// only while the record is loaded or saved; the per-recording step takes it itself.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "workspace/workspace_state.h"

namespace workspace {

inline constexpr std::string_view kStableRequestIdRequired = "A stable request ID is required";
inline constexpr std::string_view kBatchActionRequired = "Batch action is required";
inline constexpr std::string_view kUnsupportedBatchAction = "Unsupported batch action";
inline constexpr std::string_view kSelectRecordings = "Select 1\u2013256 recordings";
inline constexpr std::string_view kUniqueRecordingIds = "Recording IDs must be unique nonempty strings";
inline constexpr std::string_view kRequestIdReused = "This request ID was already used for another batch";
inline constexpr size_t kMaxBatchRecordings = 256;
inline constexpr size_t kMaxRequestIdBytes = 128;

// pipeline::recover_interrupted_processing as the per-recording step: stops the recording (and
// with `trash` moves it to the Trash); on success it appends its result to `batch` and saves it.
using BatchStep = std::function<core::Result<core::json::Value>(const std::string& memo_id, bool trash,
                                                                core::json::Value& batch)>;
// The step of a build without the processing service: every recording is refused.
BatchStep pending_batch_step();

// The batch record after the run.
core::Result<core::json::Value> run_batch_action(WorkspaceState& ws, core::PoisonableMutex& batch_lock,
                                                 const BatchStep& step, const core::json::Value& body);

}  // namespace workspace
