/*
 * Builds the environment, the session and the audio that the worker tests share. The environment
 * starts from the production defaults and then has its outside contacts replaced, so recognition
 * requests go to the loopback server and events go to a log the test can read. Replies must be
 * registered on that server before a session sends its audio.
 */
#include "live_support.h"

#include <gtest/gtest.h>

namespace live_test {

std::vector<Json> map_by_offset(const Json& reply, const recording::transcription::LiveWindowRequest& request) {
  std::vector<Json> out;
  for (const auto& seg : reply["segments"]) {
    double at = seg.value("start", 0.0);
    // A segment without an end gets its start as the end, so it has zero length.
    double end = seg.value("end", at);
    // Offsets into the joined audio, placed onto the first range (tests use one sentence per
    // window unless they say otherwise).
    const double base = static_cast<double>(request.speech_ranges.front().first) / 16000.0;
    // For a first range that begins at sample 11200 the base is 11200 / 16000 = 0.7 s, so a reply
    // start of 0.3 becomes 1.0 s.
    out.push_back(Json{{"start", base + at}, {"end", base + end}, {"text", seg.value("text", "")}});
  }
  return out;
}

LiveRig::LiveRig() { runtime->endpoints = {server.url("/v1")}; }

recording::transcription::LiveEnvironment LiveRig::env() {
  auto e = recording::transcription::default_live_environment(queue);
  // The closure holds the shared pointer, so the log lives as long as any copy of the callback.
  auto events = log;
  e.emit = [events](const std::string& name, const Json& payload) {
    std::lock_guard lock(events->mu);
    events->events.emplace_back(name, payload);
  };
  e.runtime = runtime;
  e.make_detector = []() -> core::Result<std::unique_ptr<recording::transcription::FrameDetector>> {
    return std::make_unique<LevelDetector>();
  };
  e.detect_row_loop = [](const Json&) -> core::Result<bool> { return false; };
  e.map_window_segments = [](const Json& reply, const recording::transcription::LiveWindowRequest& request)
      -> core::Result<std::vector<Json>> { return map_by_offset(reply, request); };
  e.request_timeout = std::chrono::milliseconds(3000);
  return e;
}

std::unique_ptr<recording::transcription::LiveTranscription> LiveRig::start(std::string model) {
  recording::transcription::LiveStartOptions o;
  o.session_id = "session-1";
  o.recording_path = recording_path();
  o.language = "auto";
  o.model_id = std::move(model);
  return recording::transcription::start_live_transcription(env(), std::move(o));
}

std::vector<float> LiveRig::audio(double seconds, float level) {
  // At 48000 samples a second, 1.0 s gives 48000 samples, or ten full messages.
  return std::vector<float>(static_cast<size_t>(seconds * 48000), level);
}

recording::transcription::LiveTranscriptState await_end(recording::transcription::LiveTranscription& session) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Joining reports false while the worker still runs, so it can be polled. The deadline turns a
  // hung worker into a failed check instead of an endless wait.
  while (!recording::transcription::join_live_worker(session) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(recording::transcription::join_live_worker(session)) << "the worker did not end";
  return recording::transcription::finish_live_transcription(session);
}

}  // namespace live_test
