#pragma once
// What a live transcription session reaches outside itself: the front end, the inference queue,
// the managed speech runtime, voice-activity detection, the reply mapping of batch recognition,
// the checkpoint writer, live translation and the cloud live session. The program fills it with
// the real services (default_live_environment); tests put fakes in its place.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_speech/live_session.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "inference_queue/inference_queue.h"
#include "live_transcription/transcript.h"

namespace local_ai_runtime {
class WhisperRuntime;
}
namespace workspace_database {
class WorkspaceWriter;
}

namespace recording::transcription {

using Json = nlohmann::json;
using LiveTranscriptState = live_transcription::Transcript;

// Speech probability of each 512-sample frame of 16 kHz audio; one per worker.
class FrameDetector {
 public:
  virtual ~FrameDetector() = default;
  virtual core::Result<float> process_frame(std::span<const float> frame) = 0;
  // Back to the state of a freshly created detector (recurrent state and context zeroed).
  virtual void reset() = 0;
};

// The managed local speech server as the live recogniser uses it.
class LiveSpeechRuntime {
 public:
  virtual ~LiveSpeechRuntime() = default;
  // The endpoint of a running server for the model ("http://127.0.0.1:<port>/v1/<token>", requests
  // go below it), started when needed; `live` lets the start through while live sessions run.
  virtual core::Result<std::string> ensure_whisper_server(std::string_view model_id, const Json& fields,
                                                          const std::atomic<bool>& stop, bool live) = 0;
  virtual bool is_current_endpoint(std::string_view endpoint) const = 0;
};

// One live window as the reply mapping sees it.
struct LiveWindowRequest {
  std::vector<std::pair<uint64_t, uint64_t>> speech_ranges;  // absolute 16 kHz positions
  std::string call_id;
  std::string request_role = "live-sentence";
  uint64_t input_start = 0;
  uint64_t input_end = 0;
  uint64_t window_index = 0;
};

// The live translation of one recording.
class LiveTranslationSession {
 public:
  virtual ~LiveTranslationSession() = default;
  virtual void push_audio(std::span<const float> samples_48k) = 0;
  virtual void signal_worker() = 0;
  virtual void run_worker(const live_transcription::Segment& segment) = 0;
  // Its JSON state, with a boolean member "complete".
  virtual Json current_state_value() const = 0;
  // The same, or nothing when its lock is held elsewhere.
  virtual std::optional<Json> try_current_state_value() const = 0;
};

struct LiveEnvironment;

struct TranslationStart {
  // The environment of the live session starting it (its emitter, queue and clock).
  const LiveEnvironment* env = nullptr;
  std::string session_id;
  std::string option_text;
  std::filesystem::path state_path;  // "live-translation.json" beside the recording
  Json previous_state;
  double start_offset = 0;
};

// The cloud live worker's completion state, shared between the session and the cloud worker.
// The shared stop deadline of the cloud worker.
using CloudCompletionCell = cloud_asr::LiveCompletion;

// The session's audio to its worker: 48 kHz samples in 100 ms messages, and the controls.
struct LiveAudioMessage {
  enum class Kind : uint8_t { Samples, Pause, Resume, Finish };
  Kind kind = Kind::Samples;
  std::vector<float> samples;
};
using LiveAudioQueue = core::BoundedQueue<LiveAudioMessage>;

struct CloudLiveInputs {
  std::filesystem::path recording_path;
  std::shared_ptr<std::mutex> state_mu;
  std::shared_ptr<LiveTranscriptState> state;
  std::shared_ptr<std::atomic<bool>> stop;
  Json cloud_config;
  std::shared_ptr<CloudCompletionCell> cell;
  std::shared_ptr<LiveAudioQueue> audio;
  // The workspace's writer (the cloud audio run), the front end and the clock of the session.
  std::shared_ptr<workspace_database::WorkspaceWriter> writer;
  std::function<void(const std::string& event, const Json& payload)> emit;
  const core::Clock* clock = nullptr;
};

struct LiveEnvironment {
  std::function<void(const std::string& event, const Json& payload)> emit;
  inference_queue::QueueHandle queue;
  std::shared_ptr<LiveSpeechRuntime> runtime;
  std::function<core::Result<std::unique_ptr<FrameDetector>>()> make_detector;
  // Whether the reply repeats rows in a loop.
  std::function<core::Result<bool>(const Json& reply)> detect_row_loop;
  // The reply's segments with "start", "end" (recording seconds) and "text".
  std::function<core::Result<std::vector<Json>>(const Json& reply, const LiveWindowRequest& request)>
      map_window_segments;
  std::function<bool(std::string_view model_id)> is_whisper_model;
  std::function<bool()> is_shutting_down;
  std::function<core::Status(const std::filesystem::path& recording, const LiveTranscriptState& state)>
      write_checkpoint;
  std::function<core::Result<std::shared_ptr<LiveTranslationSession>>(const TranslationStart&)> start_translation;
  // Runs until the queue ends or it fails; its exceptions are caught by the worker thread.
  std::function<core::Status(const CloudLiveInputs&)> run_cloud_session;
  // The workspace's writer, for the cloud session's run; null without a workspace.
  std::shared_ptr<workspace_database::WorkspaceWriter> cloud_writer;
  // The processing service pauses its active job for the live work.
  std::function<void()> pause_active_job;
  std::function<std::thread(std::function<void()>)> spawn_thread;
  const core::Clock* clock = &core::real_clock();
  std::chrono::milliseconds request_timeout{30000};
};

// The program's services over `queue`, the processing service's inference queue, so that live work
// and background work take their turns on one queue and the live session's begin and end wake its
// waiters.
LiveEnvironment default_live_environment(inference_queue::QueueHandle queue);

// The live translation of a recording over the translation service and the live session's
// environment (its emitter, inference queue and clock).
core::Result<std::shared_ptr<LiveTranslationSession>> start_live_translation(const TranslationStart& start);

inline constexpr std::string_view kLiveTranscriptionCancelled = "Live transcription cancelled";

// A speech runtime as the live recogniser uses it: a server start gives way with
// kLiveTranscriptionCancelled once the session's stop flag is set. The runtime must outlive it.
std::shared_ptr<LiveSpeechRuntime> live_speech_runtime(local_ai_runtime::WhisperRuntime& runtime);

// Writes the state as "live-transcript.json" beside the recording, whatever its status, and journals
// "checkpoint_persisted" for a finished or failed state and for a write that failed.
core::Status write_transcript_checkpoint(const std::filesystem::path& recording, const LiveTranscriptState& state);

}  // namespace recording::transcription
