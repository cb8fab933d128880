#pragma once
// The "cloud" routes of voice_api: index requests and cloud commands go whole to their owners; the
// audio preview and the audio verification are prepared here, the preview bounded to two at once
// and waited for at most 30 seconds.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_pool.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "shared_objects/process_objects.h"

namespace workspace::cloud_routes {

inline constexpr std::string_view kInvalidAudioRequest = "Invalid audio request";
inline constexpr std::string_view kAudioBusy = "Audio duration preparation is busy; try again shortly";
inline constexpr std::string_view kAudioTimedOut =
    "Audio duration preparation timed out; no audio was sent. Try again.";
inline constexpr std::string_view kAudioStopped = "Audio duration preparation stopped unexpectedly";
inline constexpr std::string_view kModelIdentityMissing = "Model identity is missing";
inline constexpr std::string_view kVerificationStopped = "Audio verification stopped unexpectedly";
inline constexpr std::string_view kIndexStopped = "Cloud index request stopped unexpectedly";
inline constexpr std::string_view kCloudFailedPrefix = "Cloud request failed: ";
inline constexpr std::string_view kUnsupportedAudio = "Unsupported audio operation";

inline constexpr std::string_view kCloudIndex = "cloud_index::handle_index_request";  // path, method, body, query
inline constexpr std::string_view kCloudCommand = "cloud_ai::handle_cloud_command";    // path, method, body, query
inline constexpr std::string_view kVerifyAudio = "cloud_asr::verify_model_audio";      // model_id, body
inline constexpr std::chrono::seconds kAudioWait{30};

enum class Kind { Index, Audio, Command };
Kind sort_path(std::string_view path_part);

// Form-encoded pairs of the query ("+" and percent escapes decoded); a later pair replaces an
// earlier one of the same name. Nothing when the query is not valid UTF-8 or holds a control
// character.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query);

using AudioPermits = shared_objects::CountingGate;
// The process's cloud transcription gate (two permits).
AudioPermits& audio_preparation_limit();

// One permit of the limit, released when the last copy goes.
class AudioPermit {
 public:
  static std::optional<std::shared_ptr<AudioPermit>> try_take(AudioPermits& limit = audio_preparation_limit());
  explicit AudioPermit(AudioPermits::Permit permit) : permit_(std::move(permit)) {}
  AudioPermit(const AudioPermit&) = delete;
  AudioPermit& operator=(const AudioPermit&) = delete;

 private:
  AudioPermits::Permit permit_;
};

// cloud_asr::prepare_and_send_file as the cloud speech service registers it in the managed state.
// The call reads `cancel` and `deadline` to stop without sending audio once the router gave up.
class AudioPreviewPort {
 public:
  virtual ~AudioPreviewPort() = default;
  virtual core::Result<core::json::Value> prepare_and_send_file(std::string role, std::optional<std::string> memo_id,
                                                                std::optional<std::string> model_id,
                                                                std::shared_ptr<AudioPermit> permit,
                                                                std::shared_ptr<core::CancelFlag> cancel,
                                                                std::chrono::steady_clock::time_point deadline) = 0;
};

// What the router does with an audio request: an answer at once, or the preview or verification
// to run as a task.
struct AudioWork {
  std::optional<core::Result<core::json::Value>> ready;
  bool preview = false;
  std::string role;
  std::optional<std::string> memo_id, model_id;
  std::shared_ptr<AudioPermit> permit;
  std::string model_identity;  // verification
};
AudioWork prepare_audio(std::string_view method, std::string_view path_part, std::string_view query);

// The preview task: starts the preview through `port` (none: the cloud speech service is not in
// this build) on the blocking pool and waits for it at most 30 seconds on `clock`; the cancel flag
// is set before it answers, whatever the outcome.
core::Result<core::json::Value> run_audio_preview(std::shared_ptr<AudioPreviewPort> port, core::BlockingPool& pool,
                                                  const core::Clock& clock, AudioWork work);
// The owner of kVerifyAudio, called with its values (model_id, body).
using VerifyAudio = std::function<core::Result<core::json::Value>(core::json::Value values)>;
core::Result<core::json::Value> run_audio_verification(const VerifyAudio& verify, const AudioWork& work,
                                                       const core::json::Value& body);

}  // namespace workspace::cloud_routes
