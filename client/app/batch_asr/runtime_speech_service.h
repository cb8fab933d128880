#pragma once
// The speech service of window requests over the program's speech runtime and the Whisper call.
#include <atomic>
#include <cstdint>

#include "batch_asr/window_request.h"
#include "core/clock.h"
#include "local_ai_runtime/speech_runtime.h"

namespace batch_asr {

class RuntimeSpeechService final : public SpeechService {
 public:
  // `cancel`: the job's flag (may be null), which ends a request or a server start under way.
  explicit RuntimeSpeechService(local_ai_runtime::WhisperRuntime& runtime, const core::Clock& clock = core::real_clock(),
                                const std::atomic<int32_t>* cancel = nullptr)
      : runtime_(runtime), clock_(clock), cancel_(cancel) {}
  core::Result<std::string> reuse_endpoint(std::string_view model_id, const nlohmann::json& details) override;
  bool is_current_endpoint(std::string_view endpoint) override;
  bool fallback_available() override;
  // Stops a server that still answers wrongly, then starts a fresh one for the model.
  core::Result<std::string> restart(std::string_view model_id, bool failed_was_current,
                                    const nlohmann::json& details) override;
  core::Result<nlohmann::json> transcribe(std::string_view endpoint, std::string_view language,
                                          const std::filesystem::path& audio, nlohmann::json& details) override;
  uint64_t live_request_count() override;

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
  const core::Clock& clock_;
  const std::atomic<int32_t>* cancel_;
};

}  // namespace batch_asr
