// A live replay through the real live session (its speech server a loopback stand-in, its
// detector reading the sample level): paced delivery, the drain, the durable sidecar and the
// verdict.
#include "evaluation_run/live_replay_case.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/wav_reader.h"
#include "media_core_binding/media_ops.h"
#include "recording/transcription/tests/live_support.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// 48 kHz mono PCM16: `silence` s, then `speech` s at half scale, then `silence` s.
std::string replay_wav(double silence, double speech) {
  std::vector<int16_t> samples;
  const auto add = [&](double seconds, int16_t level) {
    for (size_t i = 0; i < static_cast<size_t>(seconds * 48000); ++i) samples.push_back(level);
  };
  add(silence, 0);
  add(speech, 16384);
  add(silence, 0);
  return core::pcm16_wav_bytes(48000, 1, samples);
}

class LiveReplayCase : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.server.reply("POST", "/v1/audio/transcriptions",
                      {.body = Value{{"segments", Value::array({Value{{"start", 0.3}, {"end", 1.0}, {"text", "Good morning"}}})},
                                     {"language", "en"}}
                                   .dump(),
                       .content_type = "application/json"});
    fixture_ = run_.path() / "fixture.wav";
    std::ofstream(fixture_, std::ios::binary) << replay_wav(0.4, 0.6);
  }
  LiveReplayCaseServices services() {
    LiveReplayCaseServices s;
    s.environment = [this] { return rig_.env(); };
    s.extract_audio = [](const fs::path& in, const fs::path& out, int32_t rate) {
      return media_core::extract_audio_wav(in, out, rate, nullptr);
    };
    return s;
  }
  Value test_case() { return Value{{"id", "f1"}, {"input_path", fixture_.string()}, {"sha256", *core::sha256_file_hex(fixture_)}}; }
  core::Status run(const Value& c, const Value& job = Value{{"model", "large-v3-turbo-q5_0"}}) {
    record_ = Value{{"status", "failed"}};
    return run_live_replay_case(services(), run_.path(), 1, c, job,
                                Value{{"id", "large-v3-turbo-q5_0"}, {"runtime", "whisper"}, {"assets", Value::array()}},
                                "1.7.5", record_);
  }

  runtime_journal::ScopedCapture journal_;
  live_test::LiveRig rig_;
  vtest::TempDir run_;
  fs::path fixture_;
  Value record_;
};

TEST_F(LiveReplayCase, AFixturePlayedInRealTimeEndsCompleteAndDurable) {
  auto r = run(test_case());
  ASSERT_TRUE(r) << r.error().message << "\n" << record_.dump(2);
  EXPECT_EQ(record_["status"], "completed");
  const Value& live = record_["live_replay"];
  // 1.4 s in 14 chunks of 4800, each handed over when its end was due.
  EXPECT_EQ(live["frame_count"], 14);
  EXPECT_EQ(live["submitted_samples"], 67200);
  EXPECT_EQ(live["accepted_samples"], 67200);
  EXPECT_EQ(live["expected_samples"], 67200);
  ASSERT_EQ(live["delivery_drift_seconds"].size(), 14u);
  for (const Value& drift : live["delivery_drift_seconds"]) EXPECT_GE(drift.get<double>(), 0.0);
  EXPECT_EQ(live["durable_sidecar_matches"], true);
  EXPECT_EQ(live["worker_complete"], true);
  EXPECT_EQ(live["sidecar_file"], "live-001-transcript.json");
  EXPECT_EQ(live["sidecar_sha256"], *core::sha256_file_hex(run_.path() / "live-001-transcript.json"));
  EXPECT_EQ(live["event_sha256"], *core::sha256_file_hex(run_.path() / "live-001-events.json"));
  EXPECT_FALSE(live["events"].empty());
  EXPECT_EQ(record_["memo"]["status"], "ready");
  EXPECT_EQ(record_["memo"]["asr_complete"], true);
  EXPECT_EQ(record_["memo"]["provenance"]["asr"]["normalized_sha256"],
            *core::sha256_file_hex(run_.path() / "live-001-input.wav"));
  ASSERT_EQ(record_["memo"]["segments"].size(), 1u);
  EXPECT_EQ(record_["memo"]["segments"][0]["text"], "Good morning");
  EXPECT_EQ(record_["persisted"], true);
  EXPECT_EQ(record_["source_sha256_after"], *core::sha256_file_hex(fixture_));
  EXPECT_EQ(journal_.sink().events_named("evaluation_run_returned").at(0).fields["outcome"], "ok");
}

TEST_F(LiveReplayCase, OneSampleMoreThanAChunkIsASecondChunkDueAtItsOwnEnd) {
  std::vector<int16_t> samples(4801, 0);
  { std::ofstream(fixture_, std::ios::binary | std::ios::trunc) << core::pcm16_wav_bytes(48000, 1, samples); }
  (void)run(test_case());
  const Value& live = record_["live_replay"];
  EXPECT_EQ(live["frame_count"], 2);
  EXPECT_EQ(live["submitted_samples"], 4801);
  EXPECT_EQ(live["expected_samples"], 4801);
  ASSERT_EQ(live["delivery_drift_seconds"].size(), 2u);
  // Handed over no earlier than the audio time of its end.
  EXPECT_GE(live["delivery_drift_seconds"][1].get<double>(), 0.0);
  EXPECT_GE(record_["processing_seconds"].get<double>(), 4801.0 / 48000.0);
}

TEST_F(LiveReplayCase, FixturesThatNeverReachTheSession) {
  std::string upper = *core::sha256_file_hex(fixture_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    Value test_case;
    std::string message;
  } cases[] = {
      {Value{{"sha256", "x"}}, "Missing replay input"},
      {Value{{"input_path", fixture_.string()}, {"sha256", upper}}, "Replay source identity changed"},
      {Value{{"input_path", fixture_.string()}}, "Replay source identity changed"},
      // A fixture that cannot be opened fails with the operating system's text alone.
      {Value{{"input_path", (fixture_.parent_path() / "gone.wav").string()}, {"sha256", upper}},
       core::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    auto r = run(c.test_case);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(record_.contains("live_replay"));
  }
  EXPECT_TRUE(rig_.server.requests().empty());
}

TEST_F(LiveReplayCase, AnotherModelThanTheJobsMakesTheReplayIncomplete) {
  auto r = run(test_case(), Value{{"model", "base"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Live replay incomplete: worker=true, durable=true, state=finished, "
                                            "submitted=67200/67200, input_error=None; "))
      << r.error().message;
  EXPECT_EQ(record_["status"], "failed");
  EXPECT_EQ(record_["memo"]["status"], "error");
}

}  // namespace
}  // namespace evaluation
