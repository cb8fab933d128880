#pragma once
// The live transcription of one running recording: the captured 48 kHz audio goes in 100 ms
// messages, never blocking, to the worker thread "vesperlyn-live-asr", which keeps the shared
// LiveTranscriptState; every change is published as "recording-transcript".
//
// Status: "loading" (start) -> "listening" / "paused" (worker) -> "finished" (worker after
// Finish); any failure of the session or of the worker sets the terminal "error", after which
// audio is dropped. None of this stops the audio recording itself.
//
// Threads: the capture path pushes, pauses and resumes; the control path finishes, drains, waits
// and drops; the worker reads the queue. The push path takes no lock but a try-lock of the state.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "recording/transcription/live_environment.h"

namespace recording::transcription {

inline constexpr std::string_view kDefaultLiveModel = "large-v3-turbo-q5_0";
inline constexpr size_t kSamplesPerMessage = 4800;
inline constexpr std::string_view kTranscribeSavedAudioAfterward = "recording.window.youTranscribeSavedAudioAfterward";
inline constexpr std::string_view kCouldNotKeepUp =
    "Live transcription could not keep up and has stopped. Audio recording continues; refine the saved audio "
    "afterward.";
inline constexpr std::string_view kInterruptedDuringShutdown =
    "Live transcription was interrupted during shutdown. The saved audio can be transcribed afterward.";
inline constexpr std::string_view kCloudWorkerVanished =
    "Cloud transcription worker ended unexpectedly; local audio was retained";
inline constexpr std::string_view kDrainTimedOut = "Live replay evaluation drain timed out";

// The worker's one completion signal; the session waits for it with a deadline.
class CompletionChannel {
 public:
  enum class Wait : uint8_t { Signal, Timeout, Disconnected };
  void send();
  void close_sender();
  Wait wait_for(std::chrono::nanoseconds timeout, const core::Clock& clock);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t pending_ = 0;        // guarded by mu_
  bool sender_gone_ = false;    // guarded by mu_
};

// Everything the session and its worker share.
struct LiveShared {
  LiveEnvironment env;
  std::shared_ptr<std::mutex> state_mu = std::make_shared<std::mutex>();
  std::shared_ptr<LiveTranscriptState> state = std::make_shared<LiveTranscriptState>();  // guarded by *state_mu
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> finish_requested{false};
  std::atomic<bool> worker_complete{false};
  std::atomic<bool> decoder_ready{false};
  std::atomic<uint64_t> submitted_samples{0};
  std::atomic<bool> thread_finished{false};
  std::shared_ptr<LiveAudioQueue> audio;
  CompletionChannel completion;
  std::shared_ptr<LiveTranslationSession> translation;
  std::shared_ptr<CloudCompletionCell> cloud_cell;
  std::string session_id;
  std::string model_id;
  std::filesystem::path recording_path;
  Json cloud_config;  // null without a cloud model
  double start_offset = 0;
  core::Clock::MonoTime started;
};

struct LiveStartOptions {
  std::string session_id;
  std::filesystem::path recording_path;
  bool translation_enabled = false;
  std::string translation_option;
  std::optional<Json> cloud_config;
  std::optional<LiveTranscriptState> previous_state;
  double start_offset = 0;
  std::string language;
  std::string model_id;
};

class LiveTranscription {
 public:
  ~LiveTranscription();
  LiveTranscription(const LiveTranscription&) = delete;
  LiveTranscription& operator=(const LiveTranscription&) = delete;

  const std::shared_ptr<LiveShared>& shared() const { return shared_; }
  uint64_t accepted_samples() const { return accepted_samples_; }
  size_t pending_samples() const { return pending_.size(); }
  size_t queue_capacity() const { return queue_capacity_; }
  bool has_worker() const { return worker_.has_value(); }
  std::optional<std::string_view> queue_failure() const { return queue_failure_; }

 private:
  LiveTranscription() = default;
  friend std::unique_ptr<LiveTranscription> start_live_transcription(LiveEnvironment env, LiveStartOptions options);
  friend void push_live_samples(LiveTranscription& session, std::span<const float> samples);
  friend void pause_live_transcription(LiveTranscription& session);
  friend void resume_live_transcription(LiveTranscription& session);
  friend void request_live_finish(LiveTranscription& session);
  friend LiveTranscriptState finish_live_transcription(LiveTranscription& session);
  friend bool join_live_worker(LiveTranscription& session);
  friend void fail_live_transcription(LiveTranscription& session, std::string_view message);
  void send(LiveAudioMessage message);
  void send_pending();

  std::shared_ptr<LiveShared> shared_;
  std::vector<float> pending_;
  std::optional<std::thread> worker_;
  uint64_t accepted_samples_ = 0;
  std::optional<std::string_view> queue_failure_;
  size_t queue_capacity_ = 0;
  std::atomic<bool> completion_recorded_{false};
  bool finished_ = false;
};

// Always returns a session; a worker thread that could not start leaves it failed, without worker.
std::unique_ptr<LiveTranscription> start_live_transcription(LiveEnvironment env, LiveStartOptions options);
void push_live_samples(LiveTranscription& session, std::span<const float> samples);
void pause_live_transcription(LiveTranscription& session);
void resume_live_transcription(LiveTranscription& session);
// Asks the worker to finish and returns at once; only the first call acts.
void request_live_finish(LiveTranscription& session);
// Asks to finish, waits at most 250 ms for the worker, returns the current state.
LiveTranscriptState drain_live_transcription(LiveTranscription& session);
// Waits for the worker's end and returns the final state.
LiveTranscriptState await_live_finalizer(LiveTranscription& session);
LiveTranscriptState finish_live_transcription(LiveTranscription& session);
// True once the worker signalled its end and its thread has finished.
bool join_live_worker(LiveTranscription& session);
void fail_live_transcription(LiveTranscription& session, std::string_view message);
void fail_drain_timeout(LiveTranscription& session);
void record_live_event(const LiveShared& shared, uint64_t accepted_samples, std::string_view event, Json fields);
void record_live_event(LiveTranscription& session, std::string_view event, Json fields);
// Emits "recording-transcript"; the caller has incremented revision and holds the state lock.
void emit_transcript_update(const LiveEnvironment& env, const LiveTranscriptState& state,
                            const live_transcription::Segment* segment);
// The whole state as a JSON value (members in key order); the twin gives the record's text.
Json live_metrics_json(const LiveTranscriptState& state);
std::string live_metrics_text(const LiveTranscriptState& state);

// Sets the terminal error under the state lock held by the caller: closes the last live interval,
// marks a cloud object interrupted, increments revision and publishes.
void set_error_locked(const LiveEnvironment& env, LiveTranscriptState& state, std::string_view message);

}  // namespace recording::transcription
