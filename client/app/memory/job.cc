/*
 * Runs the background extraction of a workspace, from the request that starts it to its removal
 * from the job table. start_extraction saves the document as working, registers a cancel flag and
 * spawns run_memory_job_thread, which repeats run_memory_job until an attempt succeeds or fails
 * for a reason other than live recording. The table and the job share that flag: cancelling sets
 * it but leaves the entry, so a new request is refused until the thread has unregistered itself.
 * Where the writer lock and the table mutex are held together, the writer lock is taken first.
 */
#include "memory/job.h"

#include "memory/document.h"
#include "memory/view.h"
#include "version_access/version_access.h"
#include "workspace_database/record_store.h"

namespace memory {

using core::json::member;
using core::json::Value;

void MemoryService::cancel(std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(workspace_id); it != jobs_.end()) it->second->cancel();
}

void MemoryService::cancel_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, flag] : jobs_) flag->cancel();
}

// Erases by id without comparing flags. That is enough because start_extraction refuses to
// register a second job while an entry exists, so the entry found belongs to the caller's own job.
void MemoryService::unregister(std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(workspace_id); it != jobs_.end()) jobs_.erase(it);
}

bool MemoryService::has_job(std::string_view workspace_id) {
  std::lock_guard lock(mu_);
  return has_job_locked(workspace_id);
}

namespace {

MemoryStage begin_memory_stage(const MemoryJobPorts& ports, std::string_view stage, Value fields) {
  MemoryStage open = ports.begin_stage ? ports.begin_stage(stage, std::move(fields)) : MemoryStage{};
  // A no-op end lets callers close a stage without testing it, also when the port returns a stage
  // that has none.
  if (!open.end) open.end = [](std::string_view, std::string_view, std::string_view) {};
  return open;
}

uint64_t live_now(const MemoryJobPorts& ports) { return ports.live_session_count ? ports.live_session_count() : 0; }
bool shutting_down_now(const MemoryJobPorts& ports) { return ports.shutting_down && ports.shutting_down(); }

}  // namespace

core::Status run_memory_job(const MemoryJobPorts& ports, const MemoryJob& job) {
  StageEnd queue_end = begin_memory_stage(ports, "queue", Value{{"kind", "memory"}, {"operation_id", job.version}}).end;
  // Held until this function returns, so the inference turn covers the whole extraction and is
  // given up before the thread decides on another attempt. Without a wait_turn port it stays null
  // and the attempt ends as cancelled.
  std::shared_ptr<void> turn;
  if (ports.wait_turn)
    turn = ports.wait_turn([&] { return job.cancel->cancelled() || shutting_down_now(ports); });
  if (!turn) {
    queue_end("cancelled", shutting_down_now(ports) ? "shutdown_requested" : "cancelled", "");
    return core::fail(std::string(kMemoryCancelled));
  }
  queue_end("success", "", "");
  // Asked again after the wait, because a cancel or a live session may have come in since the turn
  // was granted. The queue stage is already closed and the memory stage not yet opened, so an
  // early return here leaves no stage open.
  TRY(check_memory_interrupt(job.cancel->cancelled(), live_now(ports)));
  if (ports.unload_translation_model) ports.unload_translation_model();
  const MemoryStage memory_stage =
      begin_memory_stage(ports, "memory", Value{{"model_id", job.model_id}, {"operation_id", job.version}});
  const StageEnd& memory_end = memory_stage.end;
  ExtractionRequest request;
  request.writer = ports.writer ? ports.writer() : nullptr;
  request.evidence = ports.evidence;
  request.workspace_id = job.workspace_id;
  request.job_version = job.version;
  request.model_id = job.model_id;
  request.cancel = job.cancel;
  request.snapshot = job.snapshot;
  request.live_session_count = ports.live_session_count;
  request.clock = ports.clock;
  // Captures the job, the ports and the open stage by reference, so it must not be called after
  // this function returns.
  request.start_server = [&]() -> core::Result<MemoryServerHandle> {
    if (!ports.start_server) return core::fail(std::string(kRuntimeCouldNotStart));
    return ports.start_server(job.model_id, job.cancel, job.version, memory_stage.span_id, false);
  };
  auto result = extract_memories(request);
  if (result) memory_end("success", "", "");
  else memory_end("failed", "", result.error().message);
  return result;
}

void run_memory_job_thread(MemoryService& service, const MemoryJobPorts& ports, MemoryJob job) {
  workspace_database::WorkspaceWriter* writer = ports.writer ? ports.writer() : nullptr;
  for (;;) {
    // Taken before the attempt to catch a session that starts and ends while it runs. With
    // generation 4 here, 5 afterwards and a live count back at 0, the failure still counts as
    // caused by live recording.
    const uint64_t generation = ports.live_session_generation ? ports.live_session_generation() : 0;
    core::Status result;
    if (auto access = version_access::check_version_access(); !access) {
      result = std::unexpected(access.error());
    } else {
      // An exception becomes an ordinary failure, so the code below still records it and
      // unregisters the job.
      try {
        result = run_memory_job(ports, job);
      } catch (...) {
        result = core::fail(std::string(kStoppedUnexpectedly));
      }
    }
    if (result) break;
    const bool from_live =
        live_now(ports) != 0 ||
        (ports.live_session_generation && ports.live_session_generation() != generation);
    // Shutdown and cancel end the loop even if live recording interrupted the attempt; otherwise
    // such an interruption leads to another round.
    if (shutting_down_now(ports) || !from_live || job.cancel->cancelled()) {
      // A refusal means the user changed the document meanwhile: their change stands.
      if (writer)
        (void)record_extraction_failure(*writer, job.workspace_id, job.version, result.error().message,
                                        shutting_down_now(ports));
      break;
    }
    // There is no delay in this loop: the next attempt does its waiting in wait_turn.
    if (writer) (void)record_extraction_waiting(*writer, job.workspace_id, job.version);
  }
  // Comes after the outcome is recorded: while the entry exists no new extraction can start, so a
  // late failure record cannot land on a newer job.
  service.unregister(job.workspace_id);
  job.update_gate.reset();
}

core::Result<Value> start_extraction(MemoryService& service, const MemoryJobPorts& ports, std::string_view workspace_id) {
  // Held by the job until it ends, so no update is installed meanwhile; any refusal below drops it.
  auto access = TRY(version_access::acquire_version_access(true));
  // The closure given to spawn must be copyable to fit a std::function; a shared pointer allows
  // that whatever VersionAccess itself permits.
  auto gate = std::make_shared<version_access::VersionAccess>(std::move(access));
  if (!ports.model_prepared || !ports.model_prepared()) return core::fail(std::string(kPrepareModel));
  workspace_database::WorkspaceWriter* writer = ports.writer ? ports.writer() : nullptr;
  if (!writer || !ports.spawn) return core::fail(std::string(kRuntimeCouldNotStart));
  auto held = TRY(workspace_database::lock_writer_checked(*writer));
  // Held until return, so no other request can slip in between the check for a running job and the
  // registration. A job that finishes at once waits in unregister until this function is done.
  std::unique_lock table(service.table_mutex());
  if (shutting_down_now(ports)) return core::fail(std::string(kMemoryCancelled));
  if (service.has_job_locked(workspace_id)) return core::fail(std::string(kStillStopping));
  storage::Connection& conn = held.connection();
  Value document = TRY(load_memory_document(conn, workspace_id));
  const Value& sources = member(document, "sources");
  if (!sources.is_array() || sources.empty()) return core::fail(std::string(kChooseFirst));
  // The loaded sources are discarded; this loop proves that each one can be read before the
  // document is changed.
  for (const Value& entry : sources) TRY(load_extraction_sources(conn, workspace_id, entry));
  document["status"] = "working";
  document["step"] = std::string(kStepWaitingForModel);
  document["error"] = "";
  document["progress"] = 0;
  TRY(save_memory_document(conn, document, *ports.clock));
  MemoryJob job;
  job.workspace_id = std::string(workspace_id);
  job.version = core::json::member_text(document, "version");
  // Fixed for the whole job, so retries use the same model even if the preference changes
  // meanwhile.
  job.model_id = ports.default_model ? ports.default_model(conn) : std::string("qwen3.5-4b");
  job.cancel = std::make_shared<core::CancelFlag>();
  job.snapshot = document;
  job.update_gate = std::move(gate);
  // Follows the save, so a failed save returns without leaving an entry that no thread would
  // remove.
  service.register_locked(workspace_id, job.cancel);
  Value reply = build_memory_view(conn, document, ports.evidence);
  // The ports are copied but the service is captured by reference, so it must outlive the job's
  // thread.
  ports.spawn([&service, ports, job = std::move(job)]() mutable {
    run_memory_job_thread(service, ports, std::move(job));
  });
  return reply;
}

// The flag is set before the waiters are woken; in the other order a waiter could test it too
// early and go back to sleep.
void cancel_memory_job(MemoryService& service, const MemoryJobPorts& ports, std::string_view workspace_id) {
  service.cancel(workspace_id);
  if (ports.notify_waiters) ports.notify_waiters();
}

void recover_interrupted_extractions(MemoryService& service, const MemoryJobPorts& ports) {
  service.cancel_all();
  if (ports.notify_waiters) ports.notify_waiters();
  workspace_database::WorkspaceWriter* writer = ports.writer ? ports.writer() : nullptr;
  if (!writer) return;
  // Tries the lock instead of waiting, so quitting is not held up by another writer. If the lock
  // is busy or poisoned, the documents are left as they are.
  auto held = workspace_database::try_lock_writer(*writer);
  if (!held || held->poisoned) return;
  (void)interrupt_working_documents(held->guard.connection());
}

}  // namespace memory
