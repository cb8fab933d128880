#pragma once
// The speaker stage of a processing job: speaker inference on the normalised audio in a worker,
// the transcript-first speaker order, identification against enrolled voices and the commit of
// the attribution. A failed inference is recorded on the memo and the job goes on; only a cancel,
// a changed recording or a failed store ends the job with an error.
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/job_host.h"
#include "pipeline/processing_job.h"
#include "processing_progress/stage_span.h"
#include "speaker_process/events.h"

namespace pipeline {

inline constexpr std::string_view kRetranscribeAudioChanged =
    "Recording audio changed. Explicitly retranscribe to establish a new source; existing text and speaker evidence "
    "were preserved.";
inline constexpr std::string_view kCloudWordsUnavailable =
    "Current word timing is unavailable for this cloud transcript; existing speaker evidence was preserved.";
inline constexpr std::string_view kAudioChangedDuringSpeakers =
    "Recording audio changed while identifying speakers; existing results were preserved";
inline constexpr std::string_view kRecordingFileMissing = "Recording file is missing";
inline constexpr std::string_view kInvalidSpeakerRequest = "Local speaker inference received an invalid request";
inline constexpr std::string_view kTranscriptChangedDuringSpeakers =
    "The transcript changed during generation. Generate again using the current transcript; existing summaries were "
    "preserved.";
inline constexpr std::string_view kSpeakerOrderPolicy = "transcript-first-appearance-v1";

// The worker's failure kinds, as the worker reports them.
using SpeakerFailureKind = speaker_process::FailureKind;

struct SpeakerStopped {
  StageInterruption why;
};
// Every way a speaker run ends without a result; a text comes from the operations it called.
using SpeakerFailure = std::variant<SpeakerStopped, SpeakerFailureKind, std::string>;

std::string speaker_failure_message(const SpeakerFailure& failure);

// What inference yields: the diarisation result object (`backend`, `model`, `descriptor`,
// `speaker_count`, `raw_speaker_count`, `speech_prefilter`, `turns`) and the per-speaker data.
struct SpeakerInference {
  core::json::Value result = core::json::Value::object();
  core::json::Value speakers = core::json::Value::object();
};
using SpeakerOutcome = std::variant<SpeakerInference, SpeakerFailure>;

// The embedding progress of one stage call.
class EmbeddingProgress {
 public:
  EmbeddingProgress(JobHost& host, ProcessingJob& job) : host_(host), job_(job) {}
  void report(int32_t count, int32_t total);

 private:
  JobHost& host_;
  ProcessingJob& job_;
  bool finished_ = false;
};

struct SpeakerWorkerRequest {
  std::filesystem::path audio;
  std::optional<int32_t> speaker_count;
  uint32_t threads = 1;
  bool helper_gate = false;
  double duration_seconds = 0;
  // The job's control word: 0 running, 1 cancel, 2 retry.
  std::shared_ptr<std::atomic<int32_t>> control;
};

// A speaker run started during transcription and handed to the stage, which joins it.
class SpeculativeSpeakerRun {
 public:
  virtual ~SpeculativeSpeakerRun() = default;
  virtual bool owns_supervisor() const = 0;
  virtual core::json::Value view() const = 0;
  virtual bool done() const = 0;
  // The newest embedding counters when they changed since the last call (the flag is cleared).
  virtual std::optional<std::pair<int32_t, int32_t>> take_progress() = 0;
  // The run's outcome; "Could not monitor local speaker inference" when its supervisor is gone.
  virtual SpeakerOutcome join() = 0;
  // Closes the run's "speakers_overlap" span.
  virtual void end_parallel_span(const SpeakerOutcome& outcome) = 0;
  // Why the job lets go of the run if it drops it unjoined ("asr_not_committed" until set): the
  // run then stops as skipped with that reason.
  virtual void set_release_reason(std::string_view reason) = 0;
};

// Speaker inference in a worker child (started, driven with its deadlines and ended).
class SpeakerWorker {
 public:
  virtual ~SpeakerWorker() = default;
  virtual SpeakerOutcome run(const SpeakerWorkerRequest& request, const core::json::Value& view,
                             EmbeddingProgress& progress) = 0;
  // The same inference started beside transcription, for the stage to join later; nothing when
  // this worker cannot run one (the stage then runs its own).
  virtual std::unique_ptr<SpeculativeSpeakerRun> start_beside(const SpeakerWorkerRequest& /*request*/,
                                                              const core::json::Value& /*view*/,
                                                              const core::Clock& /*clock*/) {
    return nullptr;
  }
};

inline constexpr std::chrono::milliseconds kSpeculativePoll{25};

struct SpeakerRelabelling {
  core::json::Value segments = core::json::Value::array();
  core::json::Value spans = core::json::Value::array();
  core::json::Value receipt;
  core::json::Value counters = core::json::Value::object();
  uint64_t transcript_speaker_count = 0;
  uint64_t silent_cluster_count = 0;
  uint64_t rounds = 0;
  bool relabeled = false;
  bool converged = false;
};

// The speaker operations and stores around the stage.
class SpeakerStageHost {
 public:
  virtual ~SpeakerStageHost() = default;
  virtual JobHost& jobs() = 0;
  virtual SpeakerWorker& worker() = 0;
  virtual core::Result<core::json::Value> load_memo_for_processing(std::string_view memo_id) = 0;
  virtual core::Result<std::string> sha256_file(const std::filesystem::path& path) = 0;
  // Through the file-identity cache.
  virtual core::Result<std::string> cached_file_sha256(const std::filesystem::path& path) = 0;
  // The operating-system major version that gates the diarisation helper (an override first).
  virtual std::optional<int> helper_os_major() = 0;
  virtual uint32_t default_thread_count() = 0;
  // {"validations": [one per segment], "receipt": ...}
  virtual core::Result<core::json::Value> validate_cloud_words(const core::json::Value& memo, std::string_view audio_sha256,
                                                               double duration_seconds) = 0;
  // `words`: what validate_cloud_words answered. Relabels the inference's turns and speakers.
  virtual core::Result<SpeakerRelabelling> relabel_speakers_in_order(const core::json::Value& memo,
                                                                     const core::json::Value& words,
                                                                     SpeakerInference& inference) = 0;
  virtual core::Result<core::json::Value> run_identity(const core::json::Value& view, ProcessingJob& job,
                                                       const core::json::Value& speakers) = 0;
  // The committed memo; its `speaker_diarization.state` is "failed" when the memo changed meanwhile.
  virtual core::Result<core::json::Value> commit_speaker_attribution(ProcessingJob& job, const core::json::Value& input) = 0;
  virtual void write_diagnostic(const ProcessingJob& job, std::string_view stage, const core::json::Value& fields) = 0;
};

// The request's `speaker_count` when it is a JSON integer.
std::optional<int32_t> speaker_count_option(const core::json::Value& request);
// The previous run's thread count (1 to 8) when no count is fixed, else the default.
uint32_t speaker_thread_count(const core::json::Value& memo, const core::json::Value& request, uint32_t fallback);

// `speculative`: a run started during transcription; consumed in every case.
core::Status run_speaker_stage(SpeakerStageHost& host, ProcessingJob& job, const std::filesystem::path& audio,
                               const core::json::Value& segments, double duration_seconds,
                               std::unique_ptr<SpeculativeSpeakerRun> speculative = nullptr);

}  // namespace pipeline
