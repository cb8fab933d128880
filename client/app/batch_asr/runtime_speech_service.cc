#include "batch_asr/runtime_speech_service.h"

#include "inference_queue/inference_queue.h"
#include "pipeline/whisper_request.h"

namespace batch_asr {
namespace {

class CurrentEndpoint final : public pipeline::SpeechRuntime {
 public:
  explicit CurrentEndpoint(local_ai_runtime::WhisperRuntime& runtime) : runtime_(runtime) {}
  bool is_current_endpoint(std::string_view endpoint) const override { return runtime_.is_current_endpoint(endpoint); }

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
};

}  // namespace

core::Result<std::string> RuntimeSpeechService::reuse_endpoint(std::string_view model_id, const nlohmann::json& details) {
  return runtime_.reuse_endpoint(model_id, details, cancel_);
}

bool RuntimeSpeechService::is_current_endpoint(std::string_view endpoint) { return runtime_.is_current_endpoint(endpoint); }

bool RuntimeSpeechService::fallback_available() { return runtime_.fallback_available(); }

core::Result<std::string> RuntimeSpeechService::restart(std::string_view model_id, bool failed_was_current,
                                                        const nlohmann::json& details) {
  if (failed_was_current) runtime_.clear_runtime_state();
  return runtime_.reuse_endpoint(model_id, details, cancel_);
}

core::Result<nlohmann::json> RuntimeSpeechService::transcribe(std::string_view endpoint, std::string_view language,
                                                              const std::filesystem::path& audio, nlohmann::json& details) {
  CurrentEndpoint current(runtime_);
  return pipeline::call_whisper_server(current, endpoint, language, audio, details, clock_, cancel_);
}

uint64_t RuntimeSpeechService::live_request_count() {
  return inference_queue::LIVE_RECOGNISERS.load(std::memory_order_acquire);
}

}  // namespace batch_asr
