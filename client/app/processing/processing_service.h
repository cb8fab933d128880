#pragma once
// The processing service: admits a request to process one memo, records the new attempt on it and
// runs the admitted jobs one at a time on a single worker thread. A job normalises the audio,
// transcribes it, commits the transcript only while the recording is unchanged, hands the memo to
// the later stages (speakers, then the summary) and ends with exactly one journalled outcome.
//
// Job life: queued -> waiting for its inference turn -> running -> ended, or preempted by a live
// session -> requeued at the front with a new attempt id (local route) or cancelled (cloud route).
// At shutdown queued jobs are dropped without touching their memos.
//
// Locks: admission holds the AI service's service lock throughout (as stopping does) and takes the
// service's job registry, `worker_mu_` and the job queue (inside pipeline::AiService) within it.
// The worker takes the queue, registry, active-job and workspace writer locks one at a time, never
// two together; it tests the queue and clears `worker_running_` under `worker_mu_`.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batch_asr/transcribe.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_models/file_hash.h"
#include "pipeline/ai_service.h"
#include "pipeline/normalize_stage.h"
#include "pipeline/processing_job.h"
#include "pipeline/stages/speaker_stage.h"
#include "pipeline/stages/summary_estimate.h"
#include "pipeline/stages/summary_stage.h"
#include "processing/commit.h"
#include "summary_generation/run_context.h"
#include "version_access/version_access.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/writer.h"

namespace processing {

using core::json::Value;

inline constexpr std::string_view kStoppedUnexpectedly = "Local processing stopped unexpectedly. Try again.";
inline constexpr std::string_view kCancelledDuringShutdown = "Processing cancelled during shutdown";
inline constexpr std::string_view kAlreadyProcessing = "This recording is already being processed";
inline constexpr std::string_view kRestoreFirst = "Restore this recording before processing";
inline constexpr std::string_view kAudioChangedDuringAsr =
    "Recording changed during transcription; existing results were preserved";
inline constexpr std::string_view kAudioChangedDuringCloudAsr =
    "Recording changed during cloud transcription; previous results were preserved";
inline constexpr std::string_view kNoSelectedModel = "Transcription job has no selected model";
inline constexpr std::string_view kWaitingForLive = "Waiting for live recording; unfinished stage will restart";
inline constexpr std::string_view kDefaultModelIdentity = "qwen3.5-4b";
// How long a quit waits for the job in progress: every request of a job ends within about a
// second of its cancel, and the whole quit stays within three.
inline constexpr std::chrono::milliseconds kQuitWait{1500};

// Local recognition of one normalised recording (16 kHz mono WAV).
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual core::Result<batch_asr::BatchAsrResult> transcribe(pipeline::ProcessingJob& job, const std::filesystem::path& wav,
                                                             double duration_seconds, std::string_view model_id) = 0;
  // The runtime's version text for the provenance.
  virtual std::string runtime_version() { return "unknown"; }
};

// Cloud recognition; the normalised WAV goes to the service of the request's `cloud_transcription`.
class CloudTranscriber {
 public:
  virtual ~CloudTranscriber() = default;
  virtual core::Result<Value> transcribe(pipeline::ProcessingJob& job, const std::filesystem::path& wav,
                                         double duration_seconds) = 0;
};

// A further stage that runs after the speaker stage. It reads the committed
// memo and writes its own results under task ownership; an error ends the job with its text.
class PostTranscriptStage {
 public:
  virtual ~PostTranscriptStage() = default;
  virtual std::string_view name() const = 0;
  virtual core::Status run(pipeline::ProcessingJob& job, const std::filesystem::path& wav, const Value& memo) = 0;
};

// The local language models the summary stage runs on: the runtime and model checks before a
// summary and the server that serves one.
class SummaryModels {
 public:
  virtual ~SummaryModels() = default;
  virtual core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() = 0;
  virtual core::Result<bool> model_files_installed(std::string_view model_id) = 0;
  virtual core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view model_id) = 0;
  // `cancel`: the job's flag (may be null); a start under way gives up once it is raised.
  virtual core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(
      std::string_view model_id, const std::shared_ptr<std::atomic<int32_t>>& cancel) = 0;
};

// The speaker models the speaker stage runs on: whether they are installed and verified, and the
// worker that runs speaker inference.
class SpeakerModels {
 public:
  virtual ~SpeakerModels() = default;
  // False when this build has no speaker identification at all: the stage is skipped instead of
  // waiting for models that can never arrive.
  virtual bool available() { return true; }
  virtual bool ready() = 0;
  virtual pipeline::SpeakerWorker& worker() = 0;
};

// What admission checks of the installed local models before it queues a job.
class AdmissionModels {
 public:
  virtual ~AdmissionModels() = default;
  // The selected AI model is installed and verified.
  virtual bool summary_model_ready() = 0;
  // The catalogue entry of a speech model ("role", "runtime", "language_options", "languages").
  virtual core::Result<Value> speech_model_entry(std::string_view id) = 0;
  virtual bool is_batch_model(std::string_view id) = 0;
  // Verifies the installed files; `check` may stop the verification with its error.
  virtual core::Status verify_speech_model(std::string_view id, const local_ai_models::ContinueCheck& check) = 0;
  // The installed whisper runtime package is usable.
  virtual core::Result<bool> whisper_runtime_usable() = 0;
};

// The program's models: the built-in catalogue, the files under the model storage root and the
// installed runtime package. `selected_model` is the preference "default_ai_model" (none: the default).
std::shared_ptr<AdmissionModels> catalog_admission_models(std::function<std::optional<std::string>()> selected_model);

inline constexpr std::string_view kVerificationDeferred = "Verification deferred during live recording";

// The result events for the front end ("recording-progress", "recording-result-ready").
using EventSink = std::function<void(std::string_view event, const Value& payload)>;

// One task-diagnostics event: task id, event name or stage, outcome word, fields.
using TaskEventSink = std::function<void(std::string task, std::string stage, Value fields)>;

// The end of a job that ran, as the diagnostics bridge reports it (per-stage analytics and, when
// the job did not succeed, the "model_call_failed" diagnostic).
struct JobEndReport {
  std::string memo_id;
  std::string task_id;
  std::string mode;
  bool succeeded = false;
  bool source_complete = false;
  bool cancelled = false;
};

// Product analytics of admission and the jobs. Advisory: nothing they answer or throw reaches the
// job; an unset member records nothing.
struct ProcessingAnalytics {
  // A job's stage ("transcription" or "summary") entering an analytics phase.
  std::function<void(std::string_view task_id, std::string_view stage, std::string_view phase)> processing_event;
  // The user's own request that makes a result again (`feature` "transcript" or "summary").
  std::function<void(std::string_view feature, std::string_view action)> record_result;
  // The start of an admitted attempt: the memo before it, the request snapshot, whether it
  // transcribes and whether a summary stage follows.
  std::function<void(std::string_view task_id, const Value& memo, const Value& snapshot, bool transcribes,
                     bool summary_stage)>
      processing_started;
};

struct ServiceParts {
  std::function<workspace_database::WorkspaceWriter*()> writer;  // null while no workspace is open
  std::function<workspace_database::ReadPool*()> read_pool;    // the same workspace's read connections
  std::filesystem::path data_root;                                // memo folders live in data_root/uploads
  // The open workspace's voiceprint key bytes, as its state has held them since the open: every
  // stored voiceprint was sealed with that key, so recognition never reads or makes the key file.
  std::function<core::Result<std::string>()> voiceprint_key;
  pipeline::NormalizeMedia* media = nullptr;                      // the program's media core when null
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<CloudTranscriber> cloud;
  // The cloud services the commit of a cloud transcript needs; unset ones refuse that commit.
  CloudCommitHooks cloud_commit;
  std::vector<std::shared_ptr<PostTranscriptStage>> stages;
  std::shared_ptr<SummaryModels> summary;
  // The speaker stage's models; install() adds the program's unless `identify_speakers` is false.
  // Without them the service identifies no speakers and the speakers span is skipped.
  std::shared_ptr<SpeakerModels> speakers;
  bool identify_speakers = true;
  std::shared_ptr<pipeline::SummaryEtaHistory> summary_eta;  // the stored history when null
  EventSink events;
  // The desktop notification that a recording's notes are ready: whether one was attempted (the
  // user may have turned them off) and how that went. None when unset.
  std::function<std::pair<bool, core::Status>()> notes_ready;
  // The desktop notification that a recording's transcript is ready: whether one was attempted
  // and how it went.
  std::function<std::pair<bool, core::Status>()> transcript_ready;
  // The preference "default_ai_model"; none when unset or unreadable.
  std::function<std::optional<std::string>()> default_ai_model;
  // The cloud audio destination of an attempt (null: the audio stays local).
  std::function<core::Result<Value>(std::string_view memo_id, const Value& request)> authorize_cloud_audio;
  // The cloud summary destination of an attempt (null: the summary is written locally);
  // `allow_automatic`: a cloud summary may start without the user confirming it.
  std::function<core::Result<Value>(std::string_view memo_id, const Value& request, bool allow_automatic)>
      cloud_summary_destination;
  // The per-device "summarise automatically" setting of the hardware recorder; nothing when unset.
  std::function<std::optional<bool>(std::string_view device_id)> device_auto_summarize;
  // Translates the live-translated recording's records again from the final segments about to be
  // committed (the memo before the commit; `give_way` asks whether the job must stop); the commit
  // adopts what it returns. Nothing is refined when unset.
  std::function<core::Result<std::vector<Value>>(const Value& memo, const std::vector<Value>& segments,
                                                 const std::function<bool()>& give_way)>
      refine_translations;
  // Releases the resident translation model when nothing holds it, before each job; nothing
  // happens when unset.
  std::function<void()> unload_translation_model;
  // Product analytics of admission and the jobs.
  ProcessingAnalytics analytics;
  // Whether a memo has a capture-integrity record; unset takes the full-record write path.
  std::function<core::Result<bool>(storage::Connection& conn, std::string_view memo_id)> has_integrity_record;
  // The model checks of admission; unset checks no models.
  std::shared_ptr<AdmissionModels> models;
  // Told of each write that changed a memo's processing state (the recorder diagnostics); nothing
  // is told when unset.
  pipeline::ProcessingJournal journal_processing;
  // Task-diagnostics events of the jobs; the process's task-diagnostics writer when unset.
  TaskEventSink task_event;
  // Told of every admitted attempt that transcribes (task id, memo id, mode); nothing is told
  // when unset.
  std::function<void(std::string_view task_id, std::string_view memo_id, std::string_view mode)>
      transcription_requested;
  // Told of the end of every job that ran; nothing is reported when unset.
  std::function<void(const JobEndReport&)> job_ended;
  // Told of every recognised transcript a job committed (the memo after the commit, the task id);
  // nothing is reported when unset.
  std::function<void(const Value& memo, const std::string& task_id)> transcript_committed;
  // Starts, without waiting for it, the sweep that resubmits the memos waiting for a model that
  // is ready now; nothing starts when unset.
  std::function<void()> resume_waiting_for_models;
  const core::Clock* clock = &core::real_clock();
};

// A memo being transcribed, summarised or both, as admission reports it.
struct Admitted {
  Value memo;
  std::string task_id;
};

class ProcessingService {
 public:
  ProcessingService(std::shared_ptr<pipeline::AiService> ai, ServiceParts parts);
  ~ProcessingService();
  ProcessingService(const ProcessingService&) = delete;
  ProcessingService& operator=(const ProcessingService&) = delete;

  // Takes one unit of version access, fixes the operation id and admits the request.
  core::Result<Value> submit(std::string_view memo_id, std::string_view mode, const Value& request, bool interactive);
  // Cancels every job, drains the queue and waits for the worker to end; with `bound`, no longer
  // than that on the service's clock. False when the worker is still in a job then: it ends on its
  // own, so the service must stay alive (the quit path keeps it). A job that the shutdown stops
  // is settled as cancelled ("Paused").
  bool shutdown(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // Blocks until no worker runs (tests and shutdown); false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);

  pipeline::AiService& ai() { return *ai_; }
  const ServiceParts& parts() const { return parts_; }

  // The job body's view of the workspace (null without one).
  workspace_database::WorkspaceWriter* writer() const { return parts_.writer ? parts_.writer() : nullptr; }
  workspace_database::ReadPool* read_pool() const { return parts_.read_pool ? parts_.read_pool() : nullptr; }
  const core::Clock& clock() const { return *parts_.clock; }
  // Hands one event to the task diagnostics (`parts().task_event` or the process's writer).
  void record_task_event(std::string task, std::string stage, Value fields) const;
  // Hands one record to the product analytics (`parts().analytics`); anything they throw is dropped.
  void record_processing_event(std::string_view task_id, std::string_view stage, std::string_view phase) const;
  void record_result(std::string_view feature, std::string_view action) const;
  void record_processing_started(std::string_view task_id, const Value& memo, const Value& snapshot, bool transcribes,
                                 bool summary_stage) const;
  // Emits "recording-result-ready" for the memo (with the saved summary's id, or null for a
  // transcript) and journals the in-app announcement.
  void emit_result_ready(const pipeline::ProcessingJob& job, const Value& memo, const Value& summary_id);

 private:
  struct Queued;
  core::Result<Value> admit(std::string_view memo_id, std::string_view mode, const Value& request, bool interactive,
                            std::string operation_id, version_access::VersionAccess access);
  void worker_main();
  void run_loop();
  void run_one(std::shared_ptr<Queued> queued, std::optional<inference_queue::Turn> turn);
  void preempted(const std::shared_ptr<Queued>& queued, std::optional<inference_queue::Turn> turn,
                 core::Clock::MonoTime started);
  void drain_for_shutdown();
  void keep_held_states_at_quit();
  void settle_fault(const std::shared_ptr<Queued>& queued);
  void terminal_progress(const pipeline::ProcessingJob& job, const std::string& outcome);
  void finish(const std::shared_ptr<Queued>& queued, const core::Result<Value>& result, core::Clock::MonoTime started);
  void report_job_end(const pipeline::ProcessingJob& job, bool succeeded, bool cancelled);

  std::shared_ptr<pipeline::AiService> ai_;
  ServiceParts parts_;

  // Admission pushes a job and starts the worker under it; the worker finds the queue empty and
  // stops under it, so a pushed job always has a worker.
  std::mutex worker_mu_;
  bool worker_running_ = false;  // guarded by worker_mu_
  std::condition_variable idle_cv_;
  std::shared_ptr<Queued> in_flight_;  // the worker's job in progress; read only by the worker
  std::jthread worker_;                // guarded by worker_mu_ for (re)starts
};

// The memo the commit and the stages check against: the job still owns it and it is not deleted.
core::Status check_owner(const Value& memo, const pipeline::ProcessingJob& job);

}  // namespace processing
