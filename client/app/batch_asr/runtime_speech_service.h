#pragma once
// The speech service of window requests over the program's speech runtime and the Whisper call.
#include <atomic>
#include <cstdint>

#include "batch_asr/window_request.h"
#include "core/clock.h"
#include "local_ai_runtime/speech_runtime.h"
#include "pipeline/processing_job.h"

namespace batch_asr {

class RuntimeSpeechService final : public SpeechService {
 public:
  // `cancel`: the job's flag (may be null), which ends a request or a server start under way;
  // `job` (may be null) gives a restarted server its task view.
  explicit RuntimeSpeechService(local_ai_runtime::WhisperRuntime& runtime, const core::Clock& clock = core::real_clock(),
                                const std::atomic<int32_t>* cancel = nullptr, const pipeline::ProcessingJob* job = nullptr)
      : runtime_(runtime), clock_(clock), cancel_(cancel), job_(job) {}
  core::Result<std::string> reuse_endpoint(std::string_view model_id, const nlohmann::json& details) override;
  bool is_current_endpoint(std::string_view endpoint) override;
  bool fallback_available() override;
  // In a "model_runtime" span: the runtime's endpoint again when the failed one was replaced, else
  // the running server moved to its fallback backend.
  core::Result<std::string> restart(std::string_view model_id, bool failed_was_current,
                                    const nlohmann::json& details) override;
  core::Result<nlohmann::json> transcribe(std::string_view endpoint, std::string_view language,
                                          const std::filesystem::path& audio, nlohmann::json& details) override;
  uint64_t live_request_count() override;

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
  const core::Clock& clock_;
  const std::atomic<int32_t>* cancel_;
  const pipeline::ProcessingJob* job_;
};

}  // namespace batch_asr
