#pragma once
// A live session over fakes: a detector that reads speech from the sample level, a speech runtime
// that hands out a loopback server's endpoint, a reply mapping by offsets into the speech ranges,
// and an event log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/transcription/live_session.h"
#include "recording/transcription/live_worker.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace live_test {

using recording::transcription::Json;

struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
};

// Probability 0.9 for frames whose first sample is above 0.1, else 0.05.
class LevelDetector final : public recording::transcription::FrameDetector {
 public:
  core::Result<float> process_frame(std::span<const float> frame) override {
    return frame[0] > 0.1f ? 0.9f : 0.05f;
  }
  void reset() override {}
};

class FakeRuntime final : public recording::transcription::LiveSpeechRuntime {
 public:
  core::Result<std::string> ensure_whisper_server(std::string_view, const Json&, const std::atomic<bool>&,
                                                  bool live) override {
    std::lock_guard lock(mu);
    ++ensures;
    live_flag = live;
    return endpoints.at(std::min(current, endpoints.size() - 1));
  }
  bool is_current_endpoint(std::string_view endpoint) const override {
    std::lock_guard lock(mu);
    return endpoint == endpoints.at(std::min(current, endpoints.size() - 1));
  }
  void replace() {
    std::lock_guard lock(mu);
    ++current;
  }
  mutable std::mutex mu;
  std::vector<std::string> endpoints;
  size_t current = 0;
  int ensures = 0;
  bool live_flag = false;
};

// Maps a reply segment by offset into the concatenated speech ranges (one range per sentence).
std::vector<Json> map_by_offset(const Json& reply, const recording::transcription::LiveWindowRequest& request);

struct LiveRig {
  LiveRig();
  recording::transcription::LiveEnvironment env();
  std::unique_ptr<recording::transcription::LiveTranscription> start(std::string model = "large-v3-turbo-q5_0");
  // Whole 100 ms messages of a level (0.5 speech, 0 silence) for `seconds`.
  static std::vector<float> audio(double seconds, float level);
  std::string recording_path() const { return (dir.path() / "recording.wav").string(); }
  std::filesystem::path checkpoint() const { return dir.path() / "live-transcript.json"; }

  vtest::TempDir dir;
  vtest::LoopbackServer server;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  inference_queue::QueueHandle queue = inference_queue::InferenceQueue::create();
};

// Waits (up to 10 s) for the worker's end.
recording::transcription::LiveTranscriptState await_end(recording::transcription::LiveTranscription& session);

}  // namespace live_test
