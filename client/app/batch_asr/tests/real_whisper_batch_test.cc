// Batch transcription through the real speech runtime and the real whisper-server with a generated
// model: the text is meaningless, the request form, the reply the program parses and the restart
// after a server killed in the middle of a request are real.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "batch_asr/runtime_speech_service.h"
#include "batch_asr/transcribe.h"
#include "batch_fixture.h"
#include "local_ai_runtime/tests/real_speech_server_fixture.h"

namespace ba = batch_asr;
using namespace batch_fixture;

namespace {

std::vector<int16_t> voice_like(uint64_t samples) {
  std::vector<int16_t> out(samples);
  for (uint64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    out[i] = static_cast<int16_t>(6000 * envelope * (std::sin(2 * std::numbers::pi * 220 * t) + 0.5 * std::sin(2 * std::numbers::pi * 660 * t)));
  }
  return out;
}

class RealWhisperBatchTest : public ::testing::Test, public real_speech::RealSpeechServer {
 protected:
  void SetUp() override {
    set_up();
    if (!ready()) {
      if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
      return;
    }
    service = std::make_unique<ba::RuntimeSpeechService>(*runtime);
    input.audio = audio_dir.file("normalized.wav");
    input.request.speech = service.get();
    input.request.job = &job.hooks;
    input.request.model_id = "micro";
    input.detector = &detector;
    detector.scans.resize(1);
    detector.scans[0].ranges = {{1.0, 3.0}, {6.0, 2.0}};
    detector.scans[0].confident_speech_samples = 80000;
    write_wav(input.audio, voice_like(10 * 16000));
    input.strategy = "legacy-vad-islands-v1";
    input.request.strategy = input.strategy;
    input.request.language = "en";
    input.duration_seconds = 10;
  }
  vtest::TempDir audio_dir;
  std::unique_ptr<ba::RuntimeSpeechService> service;
  FakeDetector detector;
  FakeJob job;
  ba::TranscribeInput input;
};

TEST_F(RealWhisperBatchTest, EachIslandIsTranscribedByTheRealServerIntoSegmentsWithinIt) {
  auto r = ba::transcribe_recording(input);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->segments.empty());
  for (const auto& s : r->segments) {
    const double start = s["start"].get<double>(), end = s["end"].get<double>();
    EXPECT_LE(start, end) << s.dump();
    const bool first = start >= 1.0 - 1e-6 && end <= 4.0 + 1e-6;
    const bool second = start >= 6.0 - 1e-6 && end <= 8.0 + 1e-6;
    EXPECT_TRUE(first || second) << s.dump();
    EXPECT_TRUE(s["text"].is_string());
  }
  // One server for both windows.
  EXPECT_TRUE(runtime->child_pid());
}

TEST_F(RealWhisperBatchTest, AServerKilledInTheMiddleOfARequestIsRestartedAndTheRecordingFinishes) {
  auto endpoint = runtime->ensure_whisper_server("micro", nlohmann::json::object(), nullptr, false);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const pid_t first = *runtime->child_pid();
  // Killed once it has worked a few hundredths of a second on the first window.
  std::thread killer = real_speech::kill_when_busy(first, 3);
  auto r = ba::transcribe_recording(input);
  killer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(real_speech::cpu_ticks(first));  // it was killed, mid-request
  ASSERT_TRUE(runtime->child_pid());
  EXPECT_NE(*runtime->child_pid(), first);
}

}  // namespace
