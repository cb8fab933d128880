#include <gtest/gtest.h>

#include "capture_callbacks/capture_callbacks.h"

namespace {

using namespace std::chrono_literals;
using recording::capture::Source;

struct Failures {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  Source::FailureSink sink() {
    return [this](const std::string& m, const std::string& k) {
      std::lock_guard lock(mu);
      seen.emplace_back(m, k);
    };
  }
};

class CaptureCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = std::make_shared<Source>(2, failures_.sink());
    recording::capture::register_source(kHandle, source_);
  }
  void TearDown() override { recording::capture::remove_source(kHandle); }

  static constexpr uint64_t kHandle = 0xfeedface12345678ull;
  Failures failures_;
  std::shared_ptr<Source> source_;
};

TEST_F(CaptureCallbacksTest, BadAudioArgumentsDeliverNothing) {
  const float samples[3] = {0.1f, 0.2f, 0.3f};
  recording::capture::on_source_audio(kHandle, samples, 0, 48000);
  recording::capture::on_source_audio(kHandle, samples, -5, 48000);
  recording::capture::on_source_audio(kHandle, nullptr, 3, 48000);
  recording::capture::on_source_audio(kHandle, samples, 3, 0);
  recording::capture::on_source_audio(kHandle, samples, 3, -48000);
  recording::capture::on_source_audio(kHandle + 1, samples, 3, 48000);  // never registered
  EXPECT_FALSE(source_->audio().try_pop());
  recording::capture::on_source_audio(kHandle, samples, 3, 48000);
  auto block = source_->audio().try_pop();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(block->sample_rate, 48000);
}

TEST_F(CaptureCallbacksTest, AFullQueueReportsBackpressureWithoutWaiting) {
  const float samples[1] = {0.5f};
  for (int i = 0; i < 5; ++i) recording::capture::on_source_audio(kHandle, samples, 1, 16000);
  ASSERT_EQ(failures_.seen.size(), 1u);
  EXPECT_EQ(failures_.seen[0].first, "Audio capture fell behind. Captured audio will be preserved.");
  EXPECT_EQ(failures_.seen[0].second, "backpressure");
}

TEST_F(CaptureCallbacksTest, FailureKindsFollowTheCode) {
  recording::capture::on_source_failure(kHandle, nullptr, 1);
  recording::capture::on_source_failure(kHandle, "audio-device-changed", 1);
  for (int code : {0, 2, -1}) recording::capture::on_source_failure(kHandle, "x", code);
  recording::capture::on_source_failure(kHandle, "bad \xff\xfe bytes", 7);
  recording::capture::remove_source(kHandle);
  recording::capture::on_source_failure(kHandle, "after stop", 1);
  ASSERT_EQ(failures_.seen.size(), 5u);
  EXPECT_EQ(failures_.seen[0], (std::pair<std::string, std::string>{"audio-device-changed", "device_changed"}));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(failures_.seen[i].second, "unknown_kind");
  EXPECT_EQ(failures_.seen[4].first, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

int g_frees = 0;
void count_free(char* s) {
  ++g_frees;
  std::free(s);
}
std::string g_answer;
char* answer_with(const char*, void* context, bool (*keep_going)(void*)) {
  EXPECT_TRUE(keep_going(context));
  return g_answer.empty() ? nullptr : strdup(g_answer.c_str());
}

TEST(CaptureStrings, TakeFreesExactlyOnceAndNullFreesNothing) {
  recording::CaptureLibrary lib;
  lib.free_string = count_free;
  recording::set_capture_library(&lib);
  g_frees = 0;
  EXPECT_EQ(recording::take_capture_string(nullptr), "");
  EXPECT_EQ(g_frees, 0);
  EXPECT_EQ(recording::take_capture_string(strdup("granted")), "granted");
  EXPECT_EQ(g_frees, 1);
  recording::set_capture_library(nullptr);
}

TEST(PlaybackOutput, KeepGoingEndsAtFiveSecondsOrOnCancel) {
  core::ManualClock clock;
  std::atomic<bool> cancel{false};
  recording::PlaybackWait wait{&cancel, clock.mono_now(), &clock};
  clock.advance(4900ms);
  EXPECT_TRUE(recording::playback_output_keep_going(&wait));
  clock.advance(100ms);
  EXPECT_FALSE(recording::playback_output_keep_going(&wait));
  recording::PlaybackWait fresh{&cancel, clock.mono_now(), &clock};
  cancel = true;
  EXPECT_FALSE(recording::playback_output_keep_going(&fresh));
}

TEST(PlaybackOutput, AnswersMapToTheFourOutcomes) {
  recording::CaptureLibrary lib;
  lib.free_string = count_free;
  lib.set_playback_output = answer_with;
  recording::set_capture_library(&lib);
  std::atomic<bool> cancel{false};
  const auto now = core::real_clock().mono_now();
  EXPECT_EQ(recording::set_playback_output(std::string_view("dev\0ice", 7), cancel, now), "rejected");
  for (auto [answer, outcome] : std::vector<std::pair<std::string, std::string>>{
           {"confirmed", "confirmed"}, {"unchanged", "unchanged"}, {"rejected", "rejected"},
           {"unconfirmed", "unconfirmed"}, {"maybe", "unconfirmed"}, {"", "unconfirmed"}}) {
    g_answer = answer;
    EXPECT_EQ(recording::set_playback_output("speakers", cancel, now), outcome) << answer;
  }
  recording::set_capture_library(nullptr);
}

}  // namespace
