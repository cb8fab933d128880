#pragma once
// The memory job: one per workspace at a time, registered by the extraction request, run in the
// background. An attempt waits its turn on the local inference queue (giving way to live
// recording), frees the resident translation model and runs extraction; the job repeats attempts
// that a live recording interrupted and records any other failure in the document. The quit step
// cancels every job and marks documents left working as interrupted.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "memory/extraction.h"
#include "memory/model_calls.h"
#include "memory/sources.h"
#include "workspace_database/writer.h"

namespace memory {

inline constexpr std::string_view kStillStopping = "The previous extraction is still stopping. Try again shortly.";
inline constexpr std::string_view kPrepareModel = "Prepare the local language model in Settings first";
inline constexpr std::string_view kChooseFirst = "Choose recordings first";
inline constexpr std::string_view kStoppedUnexpectedly = "Memory extraction stopped unexpectedly. Try again.";

using JobCancel = core::SharedCancelFlag;

// Workspace id -> the running job's cancel flag, from registration until the job's thread ends.
class MemoryService {
 public:
  std::mutex& table_mutex() { return mu_; }
  // Under table_mutex().
  bool has_job_locked(std::string_view workspace_id) const { return jobs_.contains(std::string(workspace_id)); }
  void register_locked(std::string_view workspace_id, JobCancel cancel) { jobs_[std::string(workspace_id)] = std::move(cancel); }

  void cancel(std::string_view workspace_id);
  void cancel_all();
  void unregister(std::string_view workspace_id);
  bool has_job(std::string_view workspace_id);

 private:
  std::mutex mu_;
  std::map<std::string, JobCancel, std::less<>> jobs_;  // guarded by mu_
};

// A stage of the task chain log; the returned closure ends it with an outcome, a reason code
// (empty for none) and the failure text it classifies (empty on success).
using StageEnd = std::function<void(std::string_view outcome, std::string_view reason_code, std::string_view error)>;
// An open stage: its span id (the parent of the server start's span; empty when none) and its end.
struct MemoryStage {
  std::string span_id;
  StageEnd end;
};

// What the job needs of the rest of the program, handed down at set-up.
struct MemoryJobPorts {
  std::function<workspace_database::WorkspaceWriter*()> writer;
  MergeEvidence evidence;
  std::function<uint64_t()> live_session_count;
  std::function<uint64_t()> live_session_generation;
  // The processing service is shutting down.
  std::function<bool()> shutting_down;
  // Waits for the inference turn as background work (yielding to live sessions), giving up when
  // `give_up` answers true; nullptr when no turn was had. Dropping the result releases it.
  std::function<std::shared_ptr<void>(const std::function<bool()>& give_up)> wait_turn;
  std::function<void()> notify_waiters;
  std::function<void()> unload_translation_model;
  // The memory server of one extraction run (chat: the chat server), under the job's cancel; its
  // start span is a child of the caller's stage span `parent_span_id`.
  std::function<core::Result<MemoryServerHandle>(std::string_view model_id, const JobCancel& cancel,
                                                 std::string_view operation_id, std::string_view parent_span_id,
                                                 bool chat)>
      start_server;
  // The local language model is prepared (the processing service's status `model`).
  std::function<bool()> model_prepared;
  // The preferences' default AI model.
  std::function<std::string(storage::Connection&)> default_model;
  std::function<MemoryStage(std::string_view stage, core::json::Value fields)> begin_stage;
  // Runs the job's thread body in the background.
  std::function<void(std::function<void()>)> spawn;
  const core::Clock* clock = &core::real_clock();
};

struct MemoryJob {
  std::string workspace_id;
  std::string version;
  std::string model_id;
  JobCancel cancel;
  core::json::Value snapshot;
  std::shared_ptr<void> update_gate;
};

// One attempt: the inference turn, then extraction.
core::Status run_memory_job(const MemoryJobPorts& ports, const MemoryJob& job);
// The job's thread body: attempts until one ends for a reason other than live recording; then
// the failure recorded, the job unregistered and the update gate released.
void run_memory_job_thread(MemoryService& service, const MemoryJobPorts& ports, MemoryJob job);

// POST memory/extract: checks, marks the document working, registers and spawns the job; the
// reply is the view of the saved document.
core::Result<core::json::Value> start_extraction(MemoryService& service, const MemoryJobPorts& ports,
                                                 std::string_view workspace_id);

// Sets the workspace job's cancel flag and wakes the inference queue's waiters.
void cancel_memory_job(MemoryService& service, const MemoryJobPorts& ports, std::string_view workspace_id);
// The quit step: every job cancelled, and when the writer is free the working documents marked
// interrupted.
void recover_interrupted_extractions(MemoryService& service, const MemoryJobPorts& ports);

}  // namespace memory
