#pragma once
// The one entry of every processing request, and the thin wrappers that run the job body and its
// stages each inside a stage span of the job's span context. A wrapper owns its span for exactly
// the stage's duration and always closes it from the stage's result; it adds no failure of its own.
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "processing_progress/stage_span.h"
#include "workspace_database/writer.h"

namespace pipeline {

inline constexpr std::string_view kAsrRuntimeNotInstalled = "Local ASR runtime is not installed; download it in Settings";
inline constexpr std::string_view kFallbackDisabled = "Whisper fallback is disabled for the selected backend";
inline constexpr std::string_view kBackendStateUnavailable = "Whisper backend state is unavailable";
inline constexpr std::string_view kYieldingToLive = "Yielding transcription startup to live recording";

// Speech runtime backends as the runtime state keeps them.
enum class SpeechBackend : uint8_t { Cuda = 0, Vulkan = 1, Cpu = 2, PlatformDefault = 3, Unknown = 4 };
std::string_view speech_backend_name(SpeechBackend backend);  // "" for Unknown

// --- Request entry

struct AdmissionInputs {
  std::string memo_id;
  std::string mode;
  core::json::Value options;
  bool flag = false;
  std::string operation_id;
};

// Admission and the automatic-retry record of the processing service.
class AdmissionHost {
 public:
  virtual ~AdmissionHost() = default;
  virtual core::Result<core::json::Value> schedule_processing(const AdmissionInputs& inputs) = 0;
  virtual core::Status reset_auto_retry(std::string_view memo_id) = 0;
};

// Admission inside the span of `stage`.
core::Result<core::json::Value> run_admission_stage(std::string_view stage, core::json::Value context,
                                                    AdmissionHost& host, const AdmissionInputs& inputs,
                                                    const core::Clock& clock = core::real_clock());

// Holds shared version access throughout; fixes the operation id (the options' one when it is a
// UUID, else a fresh one); clears the retry record before admission for a manual request and only
// after a successful admission for an automatic one.
core::Result<core::json::Value> submit_processing_request(AdmissionHost& host, std::string_view memo_id,
                                                          std::string_view mode, const core::json::Value& options,
                                                          bool flag, const core::Clock& clock = core::real_clock());

// Runs `stage_body` inside a span of `stage` with `context` and closes the span from its result.
template <typename F>
auto run_in_span(std::string_view stage, core::json::Value context, const core::Clock& clock, F&& stage_body)
    -> decltype(stage_body()) {
  auto span = StageSpan::begin(stage, std::move(context), clock);
  auto result = stage_body();
  std::move(span).end_with_result(result);
  return result;
}

// The job body inside the "processing" span.
using JobBody = std::function<core::Result<core::json::Value>()>;
core::Result<core::json::Value> run_processing_stage(std::string_view stage, core::json::Value context,
                                                     const JobBody& body, const core::Clock& clock = core::real_clock());

// --- Cloud transcription

// The cloud speech service: memo id, the request's `cloud_transcription` (null when absent), the
// audio, the job's cancel flag, a fresh task view and the duration.
using CloudTranscribe = std::function<core::Result<core::json::Value>(
    std::string_view memo_id, const core::json::Value& cloud_transcription, const std::filesystem::path& audio,
    const std::atomic<int32_t>& cancel, const core::json::Value& view, double duration_seconds)>;
core::Result<core::json::Value> run_cloud_asr_stage(std::string_view stage, core::json::Value context,
                                                    const ProcessingJob& job, const std::filesystem::path& audio,
                                                    double duration_seconds, const CloudTranscribe& transcribe,
                                                    const core::Clock& clock = core::real_clock());

// --- Local transcription

// What the local transcription stage reaches of the speaker subsystem, the batch transcription and
// the speech runtime.
class LocalAsrHost {
 public:
  virtual ~LocalAsrHost() = default;
  // Whether the diarisation backend resolves and every model file of it is verified.
  virtual bool speaker_models_verified() = 0;
  // Starts speaker work beside transcription and stores it in the job's parallel-speaker slot
  // (ending one already there).
  virtual void start_speculative_speakers(ProcessingJob& job, const std::filesystem::path& audio,
                                          std::optional<int64_t> speaker_count, const core::json::Value& view,
                                          double duration_seconds) = 0;
  // Adds `backend`, `os_major` and `os_gate_overridden` to the view.
  virtual void annotate_speaker_backend(core::json::Value& view) = 0;
  virtual core::Status report_progress(ProcessingJob& job, std::string_view stage_key, std::string_view phase) = 0;
  virtual core::Result<core::json::Value> run_local_batch_asr(ProcessingJob& job, std::string_view model_id,
                                                              const std::filesystem::path& audio,
                                                              double duration_seconds) = 0;
  // Closes the job's transcription pause control; after a success it may still fail.
  virtual core::Status close_pause(ProcessingJob& job, bool succeeded) = 0;
  virtual SpeechBackend current_backend() = 0;
  virtual void record_stage_event(std::string_view task_id, std::string_view model_id,
                                  std::optional<std::string_view> backend) = 0;
  virtual void clear_runtime_state() = 0;
};

struct LocalAsrInputs {
  ProcessingJob* job = nullptr;
  std::filesystem::path audio;
  double duration_seconds = 0;
  std::string model_id;
};

core::Result<core::json::Value> run_local_asr_stage(std::string_view stage, core::json::Value context,
                                                    LocalAsrHost& host, const LocalAsrInputs& in,
                                                    const core::Clock& clock = core::real_clock());

// --- Speaker identity

using MatchVoiceprints = std::function<core::Status(storage::Connection& conn, std::string_view memo_id,
                                                    const core::json::Value& parameters, std::string_view now)>;

// Under the writer lock for the whole step: the job must still own the memo, then the recording's
// speakers are matched to enrolled voiceprints.
core::Status run_identity_stage(std::string_view stage, core::json::Value context,
                                workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                const core::json::Value& parameters, const MatchVoiceprints& match,
                                const core::Clock& clock = core::real_clock());

// --- Speech server restart

// The speech runtime state while its lock is held; the lock is released when this is destroyed.
class LockedSpeechRuntime {
 public:
  virtual ~LockedSpeechRuntime() = default;
  virtual bool fallback_forbidden() const = 0;
  virtual SpeechBackend backend() const = 0;
  // Stops the running server and forgets endpoint and model; the backend becomes unknown.
  virtual void stop_and_forget() = 0;
  virtual core::Result<std::string> start_server(const std::filesystem::path& executable,
                                                 const std::filesystem::path& model_file, std::string_view model_id,
                                                 SpeechBackend backend, const core::json::Value& view) = 0;
  // Records the started server; clears the fallback-forbidden mark.
  virtual void record_started(std::string_view endpoint, const std::filesystem::path& model_file,
                              std::string_view model_id, SpeechBackend backend) = 0;
};

class ModelRuntimeHost {
 public:
  virtual ~ModelRuntimeHost() = default;
  virtual core::Result<std::string> reuse_endpoint(std::string_view model_id, const core::json::Value& context) = 0;
  virtual core::Result<std::filesystem::path> whisper_model_path(std::string_view model_id) = 0;
  // None when no speech runtime is installed.
  virtual core::Result<std::optional<std::filesystem::path>> runtime_executable() = 0;
  // Fails with the poisoned-lock text when the runtime's lock was poisoned.
  virtual core::Result<std::unique_ptr<LockedSpeechRuntime>> lock_runtime() = 0;
  virtual bool live_session_active() = 0;
};

struct ModelRuntimeInputs {
  bool reuse = false;
  std::string model_id;
  core::json::Value request_context;  // the caller's context for reuse
  const ProcessingJob* job = nullptr;  // for the span context
};

core::Result<std::string> run_model_runtime_stage(std::string_view stage, core::json::Value context,
                                                  ModelRuntimeHost& host, const ModelRuntimeInputs& in,
                                                  const core::Clock& clock = core::real_clock());

}  // namespace pipeline
