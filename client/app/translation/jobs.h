#pragma once
// The translation job queue and the job run: one worker thread takes queued jobs one at a time
// and translates a recording's transcript segment by segment, saving a checkpoint after each so
// an interrupted job resumes where it stopped, giving way to live recording, and writing only
// while the record's `job_token` is still the one it started with.
//
// Worker states: stopped -> running (the first enqueue once the ports are set) -> stopped (queue
// empty, runtimes shutting down, or shutdown(), which joins it). The queue mutex is held only to push or pop; the writer lock
// only around loads, checks and saves, never during a model call.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "translation/engine.h"
#include "version_access/version_access.h"
#include "workspace_database/writer.h"

namespace translation {

struct TranslationJob {
  std::string memo_id;
  std::string translation_id;
  // Shared by every copy: an update of the application waits while the job is queued or runs.
  std::shared_ptr<version_access::VersionAccess> access;
};

// What the job needs of the layers above, handed down at set-up.
struct JobPorts {
  std::function<workspace_database::WorkspaceWriter*()> writer;  // null when no workspace is open
  TranslationEngine* engine = nullptr;
  std::function<uint64_t()> live_session_count;
  std::function<uint64_t()> live_session_generation;
  std::function<bool()> shutting_down;
  // A turn on the local inference queue, held for the whole run; null when none can be had.
  std::function<std::shared_ptr<void>()> acquire_turn;
  // The event "translation-updated" with {memo_id, translation}.
  std::function<void(const core::json::Value&)> emit_updated;
  std::function<std::string()> preferred_model;
  std::function<core::Status()> check_version_access;
  const core::Clock* clock = &core::real_clock();
};

class TranslationJobQueue {
 public:
  TranslationJobQueue() = default;
  ~TranslationJobQueue();  // stops and joins the worker
  TranslationJobQueue(const TranslationJobQueue&) = delete;
  TranslationJobQueue& operator=(const TranslationJobQueue&) = delete;

  // Entries queued before the ports are set wait for the next enqueue after that.
  void set_ports(JobPorts ports);
  // Drops the job when the same (memo, record) already waits; starts the worker when needed.
  void enqueue(TranslationJob job);
  size_t queued() const;
  // Waits (on the injected clock) until the worker has stopped.
  void wait_idle();
  // Stops the worker after its current job, joins it and lets go of the ports, whose owner may be
  // going: the queued jobs wait for the next set_ports.
  void shutdown();

  // One run; nothing means finished, replaced, trashed or queued again.
  core::Status run_job(const TranslationJob& job);

 private:
  void run_worker();
  void record_failure(const TranslationJob& job, const std::optional<core::json::Value>& token, const std::string& error);
  void emit(const std::string& memo_id, const core::json::Value& record);

  JobPorts ports_;  // set while no worker runs
  mutable std::mutex mutex_;
  std::deque<TranslationJob> queue_;  // guarded by mutex_
  std::condition_variable idle_;
  bool worker_running_ = false;  // guarded by mutex_
  std::thread worker_;           // guarded by mutex_
  std::atomic<bool> stopping_{false};
};

}  // namespace translation
