#pragma once
// Sending one window to the speech server: giving way to live transcription, one retry when the
// server was lost, and the progress report of the answered window.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "batch_asr/speech_detector.h"
#include "batch_asr/window_answers.h"
#include "core/error.h"

namespace batch_asr {

inline constexpr std::string_view kYieldToLive = "Yielding batch window to live transcription";

// The speech server as window requests use it.
class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // The running server for `model_id`, or a new one (a batch caller, giving way to live work).
  virtual core::Result<std::string> reuse_endpoint(std::string_view model_id, const nlohmann::json& details) = 0;
  virtual bool is_current_endpoint(std::string_view endpoint) = 0;
  virtual bool fallback_available() = 0;
  // A fresh server after a failed request; `failed_was_current` tells whether the failed endpoint
  // was still the running one.
  virtual core::Result<std::string> restart(std::string_view model_id, bool failed_was_current,
                                            const nlohmann::json& details) = 0;
  // POSTs the file; `details` is the model call's journal fields, completed in place.
  virtual core::Result<nlohmann::json> transcribe(std::string_view endpoint, std::string_view language,
                                                  const std::filesystem::path& audio, nlohmann::json& details) = 0;
  // Live recognition requests waiting for or using the queue.
  virtual uint64_t live_request_count() = 0;
};

// The job as batch transcription sees it.
struct JobHooks {
  std::atomic<int32_t>* run_state = nullptr;  // 0 running, 1 cancelled, 2 preempted by live work
  // The job's safe point: blocks while paused, fails when cancelled.
  StopCheck check_point;
  // After a failed request: the pause point of the job's transcription.
  StopCheck pause_point;
  // Status text of the memo ("transcribing", text, percent).
  std::function<core::Status(std::string_view status, std::string_view text, uint64_t percent)> publish_status;
  // Progress of the organize stage in audio seconds.
  std::function<core::Status(double completed, double total)> report_progress;
  nlohmann::json task_view = nlohmann::json::object();
};

struct RequestContext {
  SpeechService* speech = nullptr;
  JobHooks* job = nullptr;
  std::string strategy;
  std::string model_id;
  nlohmann::json batch_model = nullptr;  // the request's "batch_model" member, null when absent
  std::string language = "auto";
  double duration_seconds = 0;
};

core::Result<nlohmann::json> run_window_request(const RequestContext& context, const std::filesystem::path& wav,
                                                const WindowRequest& request);

}  // namespace batch_asr
