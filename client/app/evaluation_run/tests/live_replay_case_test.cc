// A live replay through the real live session (its speech server a loopback stand-in, its
// detector reading the sample level): paced delivery, the drain, the durable sidecar and the
// verdict.
#include "evaluation_run/live_replay_case.h"

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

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

// A manual clock whose sleeps past each gate wait (up to two minutes of real time) until `open`
// says that many speech requests came: delivery and the drain's deadline go on only once the
// test has its worker where it wants it.
class GatedClock final : public core::Clock {
 public:
  GatedClock(std::vector<std::chrono::nanoseconds> gates, std::function<bool(int, std::chrono::minutes)> open)
      : open_(std::move(open)) {
    for (auto g : gates) gates_.push_back(manual_.mono_now() + g);
  }
  WallTime wall_now() const override { return manual_.wall_now(); }
  MonoTime mono_now() const override { return manual_.mono_now(); }
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* = nullptr) const override {
    for (size_t i = 0; i < gates_.size(); ++i)
      if (manual_.mono_now() + d > gates_[i]) {
        EXPECT_TRUE(open_(static_cast<int>(i) + 1, std::chrono::minutes(2))) << "gate " << i << " never opened";
      }
    manual_.advance(d);
    return true;
  }

 private:
  core::ManualClock manual_;
  std::vector<MonoTime> gates_;
  std::function<bool(int, std::chrono::minutes)> open_;
};

// Holds every speech request after the first until released.
struct HeldReplies {
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;       // guarded by mu
  bool released = false;  // guarded by mu
  bool wait_for_requests(int n, std::chrono::minutes limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return requests >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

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

TEST_F(LiveReplayCase, AWorkerThatNeverSettlesLeavesItsLastCheckpointAndNothingAfterTheCaseReturns) {
  // Two sentences: the first is answered, the second's request is held past both drain waits.
  std::vector<int16_t> samples;
  for (const auto& [seconds, level] : {std::pair{0.4, 0}, {0.6, 16384}, {2.0, 0}, {0.6, 16384}, {0.4, 0}})
    samples.insert(samples.end(), static_cast<size_t>(seconds * 48000), static_cast<int16_t>(level));
  { std::ofstream(fixture_, std::ios::binary | std::ios::trunc) << core::pcm16_wav_bytes(48000, 1, samples); }
  const std::string reply =
      Value{{"segments", Value::array({Value{{"start", 0.1}, {"end", 0.5}, {"text", "Good morning"}}})}, {"language", "en"}}
          .dump();
  auto held = std::make_shared<HeldReplies>();
  rig_.server.handle("POST", "/v1/audio/transcriptions", [held, reply](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(held->mu);
    held->cv.notify_all();
    if (++held->requests >= 2) {
      held->cv.wait_for(lock, std::chrono::minutes(2), [&] { return held->released; });
    }
    res.set_content(reply, "application/json");
  });
  // The second sentence goes in once the first was asked for; the drain runs out once the second was.
  const GatedClock clock({std::chrono::milliseconds(2950), std::chrono::seconds(30)},
                         [held](int n, std::chrono::minutes limit) { return held->wait_for_requests(n, limit); });
  LiveReplayCaseServices s = services();
  s.clock = &clock;
  s.environment = [this] {
    auto env = rig_.env();
    env.request_timeout = std::chrono::minutes(10);
    return env;
  };
  record_ = Value{{"status", "failed"}};
  auto r = run_live_replay_case(s, run_.path(), 1, test_case(), Value{{"model", "large-v3-turbo-q5_0"}},
                                Value{{"id", "large-v3-turbo-q5_0"}}, "1.7.5", record_);
  ASSERT_FALSE(r);
  const Value live = record_["live_replay"];
  EXPECT_EQ(live["worker_complete"], false) << record_.dump(2);
  EXPECT_EQ(live["durable_sidecar_matches"], false);
  // The sidecar holds the last checkpoint the session made: the first sentence, still listening.
  const fs::path sidecar = run_.path() / "live-001-transcript.json";
  ASSERT_TRUE(live["sidecar_sha256"].is_string()) << "no checkpoint reached the sidecar";
  const std::string judged = *core::fs::read_file(sidecar);
  EXPECT_EQ(live["sidecar_sha256"], core::sha256_hex(judged));
  EXPECT_NE(judged.find("Good morning"), std::string::npos) << judged;
  const size_t events_at_return = rig_.log->named("recording-transcript").size();

  // Let the left worker end: its final checkpoint and any event stay out of what was judged.
  held->release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto worker_returned = [&] {
    for (const auto& e : journal_.sink().events_named("worker_returning"))
      if (core::json::member(e.fields, "session_id") == "evaluation-live-001") return true;
    return false;
  };
  while (!worker_returned() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(worker_returned()) << "the left worker never ended";
  EXPECT_EQ(*core::fs::read_file(sidecar), judged);
  EXPECT_EQ(rig_.log->named("recording-transcript").size(), events_at_return);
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
