#pragma once
// Cloud runs: every request to a cloud text model is a row of `cloud_runs` before anything is
// sent, and its payload records how far transmission got and how the run ended.
//
// States (`status`), and who moves them:
//   (none) -> submitted            record_run_submission
//   submitted|running -> running   begin_send_attempt (each send; transmission "uncertain")
//   running -> generated           mark_run_generated (the guard counts as completed)
//   generated -> complete          mark_local_result_saved (the result was stored locally)
//   not completed -> cancelled|failed   the guard's release (finish_cloud_run_on_drop)
//   submitted|running -> cancelled      the trash trigger (`invalidated` true, never written again)
//   submitted|running -> interrupted    create_tables at the next open
//
// The run operations take the workspace writer themselves: callers must not hold it. The registry
// of running requests has its own mutex, taken after the writer when both are needed.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr std::string_view kDuplicateRun =
    "This run identifier has already been submitted. Inspect its saved status before starting a new run.";
inline constexpr std::string_view kRunNotSaved = "The recording or run was deleted; its result was not saved";
inline constexpr std::string_view kReleaseText =
    "Execution did not complete. Inspect transmission state before retrying; prior output was preserved.";
inline constexpr std::string_view kRunRecordUnavailable = "The cloud run record is unavailable";

// The guard of an executing run: its working copy of the payload, the cancellation probe and the
// completed flag. Dropped without `completed`, it stores "cancelled" (probe true) or "failed".
class CloudRun {
 public:
  CloudRun(workspace_database::WorkspaceWriter& writer, Value payload, std::function<bool()> cancelled,
           const core::Clock& clock);
  CloudRun(CloudRun&& other) noexcept;
  CloudRun& operator=(CloudRun&&) = delete;
  CloudRun(const CloudRun&) = delete;
  ~CloudRun();

  Value payload;
  bool completed = false;

  workspace_database::WorkspaceWriter& writer() const { return *writer_; }
  const core::Clock& clock() const { return *clock_; }
  bool cancelled() const { return cancelled_ && cancelled_(); }

 private:
  workspace_database::WorkspaceWriter* writer_;
  std::function<bool()> cancelled_;
  const core::Clock* clock_;
};

core::Result<CloudRun> record_run_submission(workspace_database::WorkspaceWriter& writer, std::string_view run_id,
                                             std::string_view memo_id, std::string_view conversation_id,
                                             const Value& target, const Value& redaction,
                                             std::function<bool()> cancelled,
                                             const core::Clock& clock = core::real_clock());
// kRunNotSaved once the run was invalidated or deleted.
core::Status update_run_payload(CloudRun& run);
core::Status begin_send_attempt(CloudRun& run);
core::Status record_sent_response(CloudRun& run);
core::Status mark_run_generated(CloudRun& run);
// The guard's release; its write's outcome is ignored.
void finish_cloud_run_on_drop(CloudRun& run);

// "complete" after the result was saved locally: on the caller's connection (the writer held),
// guarded like every write, so a run invalidated meanwhile stays "cancelled".
core::Status mark_local_result_saved(storage::Connection& conn, std::string_view run_id,
                                     const core::Clock& clock = core::real_clock());

// The running requests, keyed by their run id exactly as sent: the run's row has that id, so two
// spellings of one UUID are two runs.
class InflightCloudRequest {
 public:
  InflightCloudRequest(InflightCloudRequest&& other) noexcept;
  InflightCloudRequest& operator=(InflightCloudRequest&&) = delete;
  ~InflightCloudRequest();
  const std::atomic<int32_t>& cancel_flag() const { return *flag_; }
  bool cancelled() const { return flag_->load(std::memory_order_acquire) != 0; }

 private:
  friend core::Result<InflightCloudRequest> register_inflight_request(std::string_view, std::string_view);
  InflightCloudRequest(std::string key, std::shared_ptr<std::atomic<int32_t>> flag);
  std::string key_;
  std::shared_ptr<std::atomic<int32_t>> flag_;
};

inline constexpr size_t kMaxInflightRequests = 8;
core::Result<InflightCloudRequest> register_inflight_request(std::string_view run_id, std::string_view conversation_id);
core::Result<bool> request_cancel(std::string_view conversation_id, std::string_view run_id);
// Raises the flag of every request of these conversations.
void cancel_conversation_requests(const std::vector<std::string>& conversation_ids);

// Removes a recording's conversations, messages and runs and its stored selections; on the
// caller's connection (the writer held).
core::Status delete_recording_cloud_data(storage::Connection& conn, std::string_view memo_id,
                                         const core::Clock& clock = core::real_clock());

}  // namespace cloud_ai
