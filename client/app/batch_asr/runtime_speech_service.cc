/*
 * Adapts the program's Whisper runtime to the interfaces the pipeline expects, so that window
 * requests can reuse, restart and call the local speech server. RuntimeSpeechService forwards
 * simple questions to the runtime; for a restart it builds a RestartHost, whose lock_runtime hands
 * the pipeline stage a LockedRuntime, and for a transcription it wraps the runtime in
 * CurrentEndpoint. The job's cancel flag goes along into endpoint reuse, the server's yield check
 * and the request itself.
 */
#include "batch_asr/runtime_speech_service.h"

#include "inference_queue/inference_queue.h"
#include "pipeline/request_entry.h"
#include "pipeline/whisper_request.h"

namespace batch_asr {
namespace {

// Gives the Whisper call just the one question it needs, whether an endpoint is still the
// runtime's current one. It holds a reference, so the runtime must outlive it.
class CurrentEndpoint final : public pipeline::SpeechRuntime {
 public:
  explicit CurrentEndpoint(local_ai_runtime::WhisperRuntime& runtime) : runtime_(runtime) {}
  bool is_current_endpoint(std::string_view endpoint) const override { return runtime_.is_current_endpoint(endpoint); }

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
};

namespace lar = local_ai_runtime;

// Both number the backends alike, cuda 0 to platform-default 3.
pipeline::SpeechBackend speech_backend(std::optional<lar::InferenceBackend> backend) {
  // The cast copies the number, so the two enums must stay numbered alike; a change in one alone
  // would silently select another backend. No backend becomes Unknown.
  return backend ? static_cast<pipeline::SpeechBackend>(*backend) : pipeline::SpeechBackend::Unknown;
}

// Owns the Restart object got from lock_for_restart, and so keeps it for as long as the pipeline
// stage holds this one.
class LockedRuntime final : public pipeline::LockedSpeechRuntime {
 public:
  LockedRuntime(lar::WhisperRuntime::Restart restart, lar::RuntimeExecutable executable, lar::YieldCheck yield_check)
      : restart_(std::move(restart)), executable_(std::move(executable)), yield_check_(std::move(yield_check)) {}
  bool fallback_forbidden() const override { return restart_.fallback_forbidden(); }
  pipeline::SpeechBackend backend() const override { return speech_backend(restart_.backend()); }
  void stop_and_forget() override { restart_.stop_and_forget(); }
  // The executable path passed in is ignored: the server starts from executable_, the full
  // description found earlier, of which the pipeline saw only the path.
  core::Result<std::string> start_server(const std::filesystem::path&, const std::filesystem::path& model_file,
                                         std::string_view, pipeline::SpeechBackend backend,
                                         const core::json::Value& view) override {
    return restart_.start(executable_, model_file, static_cast<lar::InferenceBackend>(backend), view, yield_check_);
  }
  void record_started(std::string_view endpoint, const std::filesystem::path& model_file, std::string_view model_id,
                      pipeline::SpeechBackend backend) override {
    restart_.record_started(endpoint, model_file, model_id, static_cast<lar::InferenceBackend>(backend));
  }

 private:
  lar::WhisperRuntime::Restart restart_;
  lar::RuntimeExecutable executable_;
  lar::YieldCheck yield_check_;
};

// The pipeline's restart stage over the program's speech runtime.
class RestartHost final : public pipeline::ModelRuntimeHost {
 public:
  RestartHost(lar::WhisperRuntime& runtime, const std::atomic<int32_t>* cancel) : runtime_(runtime), cancel_(cancel) {}
  core::Result<std::string> reuse_endpoint(std::string_view model_id, const core::json::Value& context) override {
    return runtime_.reuse_endpoint(model_id, context, cancel_);
  }
  core::Result<std::filesystem::path> whisper_model_path(std::string_view model_id) override {
    return runtime_.host().whisper_model_path(model_id);
  }
  core::Result<std::optional<std::filesystem::path>> runtime_executable() override {
    // Remembers the whole description for lock_runtime, which passes it on to the start. This call
    // therefore has to come before lock_runtime.
    executable_ = TRY(runtime_.host().runtime_executable());
    if (!executable_) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(executable_->path);
  }
  core::Result<std::unique_ptr<pipeline::LockedSpeechRuntime>> lock_runtime() override {
    auto restart = TRY(runtime_.lock_for_restart());
    // The lock is taken first, and its failure returns before a LockedRuntime is made. Without a
    // remembered executable an empty description goes in.
    return std::unique_ptr<pipeline::LockedSpeechRuntime>(std::make_unique<LockedRuntime>(
        std::move(restart), executable_.value_or(lar::RuntimeExecutable{}), runtime_.batch_yield_check(cancel_)));
  }
  bool live_session_active() override { return runtime_.host().live_session_count() != 0; }

 private:
  lar::WhisperRuntime& runtime_;
  const std::atomic<int32_t>* cancel_;
  std::optional<lar::RuntimeExecutable> executable_;
};

}  // namespace

core::Result<std::string> RuntimeSpeechService::reuse_endpoint(std::string_view model_id, const nlohmann::json& details) {
  return runtime_.reuse_endpoint(model_id, details, cancel_);
}

bool RuntimeSpeechService::is_current_endpoint(std::string_view endpoint) { return runtime_.is_current_endpoint(endpoint); }

bool RuntimeSpeechService::fallback_available() { return runtime_.fallback_available(); }

// Reuse is allowed only when the failed endpoint was no longer current, as another server has then
// taken its place. If it was still current, reuse would lead back to the endpoint that just
// failed.
core::Result<std::string> RuntimeSpeechService::restart(std::string_view model_id, bool failed_was_current,
                                                        const nlohmann::json& details) {
  // Host and inputs are locals that last for the stage call below, which returns the endpoint or
  // the error unchanged.
  RestartHost host(runtime_, cancel_);
  pipeline::ModelRuntimeInputs inputs;
  inputs.reuse = !failed_was_current;
  inputs.model_id = std::string(model_id);
  inputs.request_context = details;
  inputs.job = job_;
  return pipeline::run_model_runtime_stage("model_runtime", details, host, inputs, clock_);
}

core::Result<nlohmann::json> RuntimeSpeechService::transcribe(std::string_view endpoint, std::string_view language,
                                                              const std::filesystem::path& audio, nlohmann::json& details) {
  CurrentEndpoint current(runtime_);
  return pipeline::call_whisper_server(current, endpoint, language, audio, details, clock_, cancel_);
}

uint64_t RuntimeSpeechService::live_request_count() {
  // Reads a counter shared by the whole program, so the answer is a snapshot that may change right
  // after the call.
  return inference_queue::LIVE_RECOGNISERS.load(std::memory_order_acquire);
}

}  // namespace batch_asr
