// Batch transcription through the real speech runtime, against the stand-in speech server started
// as a real child.
#include <gtest/gtest.h>

#include "batch_asr/runtime_speech_service.h"
#include "batch_asr/transcribe.h"
#include "batch_fixture.h"
#include "core/journal.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"

namespace ba = batch_asr;
using namespace batch_fixture;

namespace {

class RuntimeBatchTest : public ::testing::Test, public speech_fixture::SpeechServerFixture {
 protected:
  // The fixture is a base class, so runtime is ready before the service member is built on it, and
  // it outlives the service on destruction.
  RuntimeBatchTest() : service(*runtime) {
    input.audio = audio_dir.file("normalized.wav");
    input.request.speech = &service;
    input.request.job = &job.hooks;
    input.request.model_id = "base";
    input.detector = &detector;
  }
  // Reads the token from the latest start of the "base" model, so it needs at least one start. It
  // relies on the inference path being argument 7 and on a token of 36 characters after the
  // leading slash.
  std::string split_endpoint_token() {
    const auto starts = this->starts("base");
    const std::string inference = starts.back()["args"][7].get<std::string>();  // "/<token>/audio/transcriptions"
    return inference.substr(1, 36);
  }
  vtest::TempDir audio_dir;
  ba::RuntimeSpeechService service;
  FakeDetector detector;
  FakeJob job;
  ba::TranscribeInput input;
  runtime_journal::ScopedCapture journal;
};

TEST_F(RuntimeBatchTest, TranscribesEachIslandThroughTheManagedServer) {
  model("base", {{"answers", json::array({answer_of({segment(0.0, 1.5, " first words")}),
                                          answer_of({segment(0.25, 0.75, " second")})})}});
  detector.scans.resize(1);
  // The islands are 1 to 3 s and 5 to 6 s. Reply times count from the start of each request, so
  // the first answer lands at 1.0 + 0.0 to 1.0 + 1.5 and the second starts at 5.0 + 0.25.
  detector.scans[0].ranges = {{1.0, 2.0}, {5.0, 1.0}};
  detector.scans[0].confident_speech_samples = 50000;
  write_wav(input.audio, tone(8 * 16000));
  input.strategy = "legacy-vad-islands-v1";
  input.request.strategy = input.strategy;
  input.request.language = "de";
  input.duration_seconds = 8;
  auto r = ba::transcribe_recording(input);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0]["text"], "first words");
  EXPECT_EQ(r->segments[0]["start"], 1.0);
  EXPECT_EQ(r->segments[0]["end"], 2.5);
  EXPECT_EQ(r->segments[1]["start"], 5.25);

  // One server for both windows, asked on its private path with the whole request form.
  EXPECT_EQ(starts("base").size(), 1u);
  const auto requests = this->requests("base");
  ASSERT_EQ(requests.size(), 2u);
  const auto token = split_endpoint_token();
  EXPECT_EQ(requests[0]["path"], "/v1/" + token + "/audio/transcriptions");
  EXPECT_EQ(requests[0]["fields"]["language"], "de");
  EXPECT_EQ(requests[0]["fields"]["response_format"], "verbose_json");
  // A 44-byte header and two bytes a sample: the 2 s island has 32000 samples, so 64044 bytes, and
  // the 1 s island 32044.
  EXPECT_EQ(requests[0]["file_bytes"], 44 + 2 * 32000);
  EXPECT_EQ(requests[1]["file_bytes"], 44 + 2 * 16000);
}

TEST_F(RuntimeBatchTest, AServerThatDiesBetweenWindowsIsRestartedOnce) {
  model("base");
  detector.scans.resize(1);
  detector.scans[0].ranges = {{1.0, 1.0}, {4.0, 1.0}};
  detector.scans[0].confident_speech_samples = 50000;
  write_wav(input.audio, tone(8 * 16000));
  input.strategy = "legacy-vad-islands-v1";
  input.duration_seconds = 8;
  // The first answer arrives, then the server is killed before the second window.
  job.hooks.report_progress = [this](double, double) -> core::Status {
    // The empty progress list marks the first report. The push below closes that gate, so the
    // restarted server is not killed by the second report.
    if (auto pid = runtime->child_pid(); pid && job.progress.empty()) ::kill(*pid, SIGKILL);
    job.progress.push_back(1);
    return {};
  };
  auto r = ba::transcribe_recording(input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->segments.size(), 2u);
  // The first server and one replacement; a third start would mean the restart was repeated.
  EXPECT_EQ(starts("base").size(), 2u);
}

}  // namespace
