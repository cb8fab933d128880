/*
 * Drives the capture callbacks by hand and checks what reaches the audio queue, the pending
 * failure and the playback outcome. The fixture registers a source for slot 0 and makes its handle
 * the current one; its tests then pass that handle to on_source_audio and on_source_failure. Two
 * later tests install a CaptureLibrary table from their own stack with just the functions they
 * need. Failures and the installed table are shared by the whole process, so the fixture resets
 * the first around its tests, and the table is set back to null before `lib` goes out of scope.
 */
#include <gtest/gtest.h>

#include "capture_callbacks/capture_callbacks.h"
#include "recording/capture/capture_control.h"

namespace {

using namespace std::chrono_literals;
namespace cap = recording::capture;

// One registered microphone source of a session whose audio queue holds two chunks.
class CaptureCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap::reset_failures_for_tests();
    shared_->enabled = {true, false};
    entry_ = cap::register_source(0, shared_, sink_);
    // The handle comes from register_source, so it can be made current only after that call.
    shared_->current_handle[0] = entry_.handle;
  }
  void TearDown() override {
    cap::unregister_source(entry_);
    cap::reset_failures_for_tests();
  }
  uint64_t handle() const { return entry_.handle; }

  std::shared_ptr<cap::CaptureShared> shared_ = std::make_shared<cap::CaptureShared>();
  cap::AudioSink sink_ = std::make_shared<cap::AudioQueue>(2);
  cap::SourceEntry entry_;
};

TEST_F(CaptureCallbacksTest, BadAudioArgumentsDeliverNothing) {
  const float samples[3] = {0.1f, 0.2f, 0.3f};
  cap::on_source_audio(handle(), samples, 0, 48000);
  cap::on_source_audio(handle(), samples, -5, 48000);
  cap::on_source_audio(handle(), nullptr, 3, 48000);
  cap::on_source_audio(handle(), samples, 3, 0);
  cap::on_source_audio(handle(), samples, 3, -48000);
  cap::on_source_audio(handle() + 1000, samples, 3, 48000);  // never registered
  EXPECT_FALSE(sink_->try_pop());
  // The same source with good arguments delivers, which shows the queue stayed empty because of
  // the arguments above.
  cap::on_source_audio(handle(), samples, 3, 48000);
  auto chunk = sink_->try_pop();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(chunk->sample_rate, 48000);
  EXPECT_EQ(chunk->slot, 0);
}

TEST_F(CaptureCallbacksTest, AFullQueueReportsBackpressureOnceWithoutWaiting) {
  const float samples[1] = {0.5f};
  // Nothing pops, so two chunks fill the queue and the third already finds it full; the fourth and
  // fifth add no second message.
  for (int i = 0; i < 5; ++i) cap::on_source_audio(handle(), samples, 1, 16000);
  EXPECT_EQ(cap::take_pending_failure(), "Audio capture fell behind. Captured audio will be preserved.");
  // Read after the text was taken: taking the text leaves the kind in place.
  EXPECT_EQ(cap::last_failure_kind(), "backpressure");
  EXPECT_EQ(cap::take_pending_failure(), "");
}

TEST_F(CaptureCallbacksTest, FailureKindsFollowTheCodeAndTextsAreMadeValid) {
  cap::on_source_failure(handle(), nullptr, 1);
  EXPECT_EQ(cap::take_pending_failure(), "");
  for (auto [code, kind] : std::vector<std::pair<int, std::string>>{
           {1, "device_changed"}, {0, "unknown_kind"}, {2, "unknown_kind"}, {-1, "unknown_kind"}}) {
    auto entry = cap::register_source(0, shared_, sink_);
    shared_->current_handle[0] = entry.handle;
    cap::on_source_failure(entry.handle, "bad \xff\xfe bytes", code);
    // Each invalid byte becomes one U+FFFD (EF BF BD), so the two bad bytes turn into six.
    EXPECT_EQ(cap::take_pending_failure(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    EXPECT_EQ(cap::last_failure_kind(), kind) << code;
    cap::unregister_source(entry);
    // The handle is no longer registered, so this text must not become pending; the take after the
    // loop would find it.
    cap::on_source_failure(entry.handle, "after stop", 1);
  }
  EXPECT_EQ(cap::take_pending_failure(), "");
}

int g_frees = 0;
// Frees with std::free because the strings handed out here come from strdup.
void count_free(char* s) {
  ++g_frees;
  std::free(s);
}
std::string g_answer;
char* answer_with(const char*, void* context, bool (*keep_going)(void*)) {
  // Needs a wait that is neither cancelled nor five seconds old.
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
  // 4900 + 100 ms is exactly five seconds, and the limit itself already ends the wait.
  clock.advance(100ms);
  EXPECT_FALSE(recording::playback_output_keep_going(&wait));
  // Starts at the advanced clock with no time used up, so only the cancel can end it.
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
  // The explicit length 7 keeps the NUL inside the name. g_answer is empty here, which would read
  // as "unconfirmed", so "rejected" does not come from answer_with.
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
