#pragma once
// The thin wrappers that run the job body and its stages each inside a stage span of the job's
// span context. A wrapper owns its span for exactly the stage's duration and always closes it from
// the stage's result; it adds no failure of its own.
#include <cstdint>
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
