#pragma once
// The processing service: the jobs of every recording, the queue of jobs not yet started, the
// active job, the status document shown in settings, and the local runtimes it owns.
//
// States: created (AiService constructor) -> running -> shut down (shutdown(), one way). After
// shutdown `shutting_down` stays set and registered jobs end through their cancel flags.
//
// Locks: status, job table, queue and active job. No operation here holds two of them at once.
// The transcription pause control's own lock is taken inside the active-job lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asr_pause/asr_pause.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/poison_mutex.h"
#include "inference_queue/inference_queue.h"
#include "pipeline/processing_job.h"

namespace workspace_database {
class WorkspaceWriter;
}

namespace pipeline {

inline constexpr std::string_view kDefaultAsrModel = "large-v3-turbo-q5_0";

// The managed local speech server as the processing service reaches it.
class SpeechRuntimeControl {
 public:
  virtual ~SpeechRuntimeControl() = default;
  // Stops the server child when one runs and forgets endpoint, model and backend; never fails.
  virtual void clear_runtime_state() = 0;
  // The server's loopback port, read without waiting; none while its lock is busy or no server runs.
  virtual std::optional<uint16_t> try_port() const = 0;
};

// What the service reads of other subsystems; a missing entry reads as "nothing known".
struct AiServiceEnvironment {
  std::shared_ptr<SpeechRuntimeControl> speech;
  // The port of the most recently started language-model server still running, without waiting.
  std::function<std::optional<uint16_t>()> llm_port;
  // The download and verification state of a speech model and of the speech runtime.
  std::function<core::Result<core::json::Value>(std::string_view model)> whisper_download_state;
};

struct ActiveJob {
  std::string memo_id;
  std::shared_ptr<std::atomic<int32_t>> cancel;
  std::shared_ptr<asr_pause::AsrPauseControl> pause;
};

// How long a memo state that could not be written waits before it is written again.
inline constexpr std::chrono::milliseconds kUnsavedRetry{250};

// A recording's state that a full disk kept from being written, held until the write succeeds:
// what the recording is meanwhile, for its readers. It stands only while the stored memo is the one
// it was made from (the same `updated_at`); a write made since by anyone else replaces it.
struct UnsavedMemo {
  std::string base_updated_at;
  core::json::Value memo;  // as it is to be stored
  // Held by a job whose own settlement writes it (its cancel flag): the memo is `if_cancelled`
  // once the flag is raised. Without a job, the service writes `memo` itself.
  std::shared_ptr<std::atomic<int32_t>> cancel;
  std::optional<core::json::Value> if_cancelled;
};

class AiService {
 public:
  explicit AiService(AiServiceEnvironment env = {});
  ~AiService();
  AiService(const AiService&) = delete;
  AiService& operator=(const AiService&) = delete;

  // Cancels every registered job (flag 1), wakes the inference queue and a paused transcription,
  // and stops the managed speech server.
  void shutdown();
  // The first of shutdown's steps, for an accepted quit before the loop ends: the flag raised and
  // the inference queue's waiters woken, so nothing waits for a turn the quit will not give.
  void raise_shutdown_flag();
  bool shutting_down() const { return shutting_down_.load(); }

  // A copy of the status document with `ports`, `active_job` and `downloads` filled in.
  core::json::Value status_json() const;
  // Replaces members of the stored status document (the model check writes `asr`, `model`, ...).
  void merge_status(const core::json::Value& members);
  // Replaces the whole stored status document (the readiness check's result).
  void replace_status(core::json::Value document);

  // True while the job table holds a job, queued or running.
  bool has_active_job() const;
  // Memo ids of the queued jobs, front first; empty when the queue lock was poisoned.
  std::vector<std::string> queued_jobs() const;

  // The user's pause (true) or resume of the memo's running transcription.
  core::Result<core::json::Value> request_transcription_pause(std::string_view memo_id,
                                                              const std::optional<std::string>& task_id, bool pause);
  // Sets `asr_pause` on a "transcribing" memo view when it is the active, uncancelled transcription.
  void annotate_transcription_pause(core::json::Value& memo) const;

  // A live session needs the local models: the active job is interrupted to be retried (flag 2,
  // unless already cancelled) and, from a background thread, the speech runtime is cleared while
  // that job is still the active one.
  void pause_active_job();
  // Waits for the background threads of pause_active_job (tests; also at destruction).
  void join_background();

  // Job table, job queue and active slot, for admission and the worker.
  void register_job(const std::shared_ptr<ProcessingJob>& job);
  // False (nothing changed) when the memo already has a job; the poisoned-lock text when poisoned.
  core::Result<bool> register_job_if_absent(const std::shared_ptr<ProcessingJob>& job);
  void unregister_job(std::string_view memo_id);
  // Admission pushes at the back; a job requeued after a live session goes back at the front.
  void enqueue(std::shared_ptr<ProcessingJob> job);
  void enqueue_front(std::shared_ptr<ProcessingJob> job);
  // The front job, which stays queued while it waits for its inference turn; null when empty.
  std::shared_ptr<ProcessingJob> front_queued() const;
  // Pops the front job when it is still `job`; false (nothing changed) otherwise.
  bool pop_queued_if_front(const std::shared_ptr<ProcessingJob>& job);
  // Empties the queue, returning the jobs in queue order.
  std::deque<std::shared_ptr<ProcessingJob>> drain_queued();
  void set_active(std::optional<ActiveJob> active);
  // After the worker recovered from a fault: the job-queue, job-table and active-job locks serve
  // again.
  void clear_poison();

  const inference_queue::QueueHandle& inference() const { return inference_; }
  SpeechRuntimeControl* speech() const { return env_.speech.get(); }
  std::atomic<bool>& model_check_running() { return model_check_running_; }
  // A check was asked for after the running one had read what it checks.
  std::atomic<bool>& model_check_requested() { return model_check_requested_; }

  // Serialises admission with stopping: held by both for their whole run.
  core::PoisonableMutex& service_lock() { return service_mu_; }
  // Raises the memo's registered cancel flag to 1; false when no job is registered for it.
  bool cancel_registered(std::string_view memo_id);
  // Removes the memo's queued jobs (the others keep their order), withdraws their inference
  // tickets (which wakes the waiters) and, when any was removed, drops the memo's job-table entry.
  // Returns them in queue order.
  std::vector<std::shared_ptr<ProcessingJob>> withdraw_queued(std::string_view memo_id);
  // When the active transcription is this memo's: wakes its pause control and, from a background
  // thread, clears the speech runtime if that job still holds it. True when it was woken.
  bool wake_transcription_of(std::string_view memo_id);

  // Holds (replacing an earlier one) the memo's state a write could not store. A state no job
  // writes is written by the service on a thread of its own, every `retry` on `clock`, once the
  // workspace writer can store it again.
  void hold_unsaved(std::string memo_id, UnsavedMemo state, workspace_database::WorkspaceWriter* writer,
                    const core::Clock& clock, std::chrono::milliseconds retry);
  // The state was written (or is no longer wanted).
  void drop_unsaved(std::string_view memo_id);
  // The memo as it is meanwhile, when `stored` is still the memo its held state was made from.
  std::optional<core::json::Value> unsaved_memo(const core::json::Value& stored) const;
  // The memo's held state whatever is stored: the stop reads it to answer what it made.
  std::optional<core::json::Value> unsaved_memo_of(std::string_view memo_id) const;
  // Ids of the memos with a held state; empty (and cheap) nearly always.
  std::vector<std::string> unsaved_ids() const;
  // At the quit, once no job runs: ends the thread that writes held states again and tries each
  // once more, a job's own too. The states still unwritten (the disk is still full) are returned
  // as they are to be stored, with their memo ids.
  std::vector<std::pair<std::string, UnsavedMemo>> settle_unsaved_at_quit(workspace_database::WorkspaceWriter& writer);

 private:
  void flush_unsaved(workspace_database::WorkspaceWriter* writer, const core::Clock* clock,
                     std::chrono::milliseconds retry);
  // One try at writing each held state no job writes (every one once the jobs have ended); false
  // when none was there to write.
  bool write_unsaved_once(workspace_database::WorkspaceWriter& writer, bool jobs_ended);

  AiServiceEnvironment env_;
  inference_queue::QueueHandle inference_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> model_check_running_{false};
  std::atomic<bool> model_check_requested_{false};
  core::PoisonableMutex service_mu_;

  mutable core::PoisonableMutex status_mu_;
  core::json::Value status_;  // guarded by status_mu_

  mutable core::PoisonableMutex jobs_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<int32_t>>, std::less<>> jobs_;  // guarded by jobs_mu_

  mutable core::PoisonableMutex queue_mu_;
  std::deque<std::shared_ptr<ProcessingJob>> queue_;  // guarded by queue_mu_

  mutable core::PoisonableMutex active_mu_;
  std::optional<ActiveJob> active_;  // guarded by active_mu_

  std::mutex background_mu_;
  std::vector<std::thread> background_;  // guarded by background_mu_

  mutable std::mutex unsaved_mu_;
  std::map<std::string, UnsavedMemo, std::less<>> unsaved_;  // guarded by unsaved_mu_
  std::thread flusher_;                                       // guarded by unsaved_mu_
  bool flushing_ = false;                                     // guarded by unsaved_mu_
  core::CancelFlag flusher_stop_;
};

}  // namespace pipeline
