/*
 * Runs `run_window_request` against a fake speech server and a fake job, and checks what is sent,
 * when the call gives way to live transcription and when a failed call is tried again. The fixture
 * joins both fakes in one request context by pointer, so a test arranges its case on the fakes
 * before the call and reads requests, restarts, progress and run state from them afterwards.
 * Journal events are captured alongside. In the run state 0 is an undisturbed job, 1 a cancelled
 * one and 2 one that gave way and is to run again.
 */
#include <gtest/gtest.h>

#include "batch_asr/window_request.h"
#include "batch_fixture.h"
#include "core/journal.h"

namespace ba = batch_asr;
using namespace batch_fixture;

namespace {

class WindowRequestTest : public ::testing::Test {
 protected:
  WindowRequestTest() {
    context.speech = &speech;
    context.job = &job.hooks;
    context.strategy = "context-v1";
    context.model_id = "base";
    context.duration_seconds = 120;
    write_wav(wav, tone(16000));
  }
  // One range from 16000 to 32000 samples, the second between 1 s and 2 s. The expected 1000 and
  // 2000 ms, the range count of 1 and the 16000 submitted samples follow from it, and the last
  // field is the window index.
  ba::WindowRequest request() const {
    return {{{16000, 32000}}, "call-1", std::string("parent-1"), "recovery", 16000, 32000, 2};
  }
  // `wav` is initialised from `dir`, so `dir` has to be declared first.
  vtest::TempDir dir;
  fs::path wav = dir.file("asr-chunk.wav");
  FakeSpeech speech;
  FakeJob job;
  ba::RequestContext context;
  runtime_journal::ScopedCapture journal;
};

TEST_F(WindowRequestTest, SendsTheFileWithItsCallDetailsAndReportsProgress) {
  // A batch model takes the place of the "base" set by the fixture, and the request details must
  // name the model really used.
  context.batch_model = "large-v3";
  auto answer = ba::run_window_request(context, wav, request());
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(speech.requests.size(), 1u);
  const json& d = speech.requests[0].details;
  EXPECT_EQ(d["task_id"], "t-1");
  EXPECT_EQ(d["input_start_ms"], 1000);
  EXPECT_EQ(d["input_end_ms"], 2000);
  EXPECT_EQ(d["window_index"], 2);
  EXPECT_EQ(d["window_strategy"], "context-v1");
  EXPECT_EQ(d["request_role"], "recovery");
  EXPECT_EQ(d["parent_call_id"], "parent-1");
  EXPECT_EQ(d["speech_range_count"], 1);
  EXPECT_EQ(d["submitted_samples"], 16000);
  EXPECT_EQ(d["model_id"], "large-v3");
  EXPECT_EQ(job.progress, std::vector<double>{2.0});
}

TEST_F(WindowRequestTest, GivesWayToLiveTranscriptionBeforeAndAfterTheAnswer) {
  speech.live = 1;
  auto before = ba::run_window_request(context, wav, request());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, ba::kYieldToLive);
  // Giving way beforehand means that nothing reaches the server; the job is only marked to run
  // again.
  EXPECT_TRUE(speech.requests.empty());
  EXPECT_EQ(job.run_state.load(), 2);
  EXPECT_EQ(journal.sink().events_named("live_window_yield").size(), 1u);

  // A live request that starts while the answer is on its way drops the answer.
  job.run_state = 0;
  speech.live = 0;
  // The hook raises the live count during the request, so the check before sending passes and only
  // the one after the answer can catch it.
  speech.on_request = [this] { speech.live = 1; };
  auto after = ba::run_window_request(context, wav, request());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, ba::kYieldToLive);
  EXPECT_EQ(job.run_state.load(), 2);
  // Progress is not reported for a dropped answer, since the window has to be done again.
  EXPECT_TRUE(job.progress.empty());

  // A cancelled job stays cancelled.
  job.run_state = 1;
  speech.on_request = nullptr;
  // The live count is still 1 from the hook, so this call has a reason to give way too. It must
  // not turn the 1 into a 2, or a cancelled job would be started again.
  ASSERT_FALSE(ba::run_window_request(context, wav, request()));
  EXPECT_EQ(job.run_state.load(), 1);
}

// With a current server and no fallback the first error is final. In the other two cases there is
// one restart, one journalled retry and a second request, and the error of that second request is
// the one returned.
TEST_F(WindowRequestTest, AFailedCallIsRetriedOnceOnlyWhenTheServerChangedOrCanFallBack) {
  struct Case {
    bool current, fallback;
    size_t requests;
    int restarts;
  };
  for (const Case c : {Case{true, false, 1, 0}, Case{false, false, 2, 1}, Case{true, true, 2, 1}}) {
    // The cases share one fixture, so the counts of the case before have to be cleared for the
    // comparisons below to hold.
    speech.requests.clear();
    speech.restarts = 0;
    speech.current = c.current;
    speech.fallback = c.fallback;
    speech.answers = {core::fail("Whisper request failed: Couldn't connect to server"),
                      core::fail("HTTP status server error (500)")};
    journal.sink().clear();
    auto r = ba::run_window_request(context, wav, request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.requests == 1 ? "Whisper request failed: Couldn't connect to server"
                                                 : "HTTP status server error (500)");
    EXPECT_EQ(speech.requests.size(), c.requests);
    EXPECT_EQ(speech.restarts, c.restarts);
    EXPECT_EQ(journal.sink().events_named("stage_retry").size(), static_cast<size_t>(c.restarts));
    speech.answers.clear();
  }
}

// The caller must see the cancellation and not the timeout, because an error that looks like a
// server failure would hide that the user stopped the job.
TEST_F(WindowRequestTest, APauseOrCancelAfterAFailureTakesPrecedence) {
  speech.answers = {core::fail("Whisper request failed: Timeout was reached")};
  job.hooks.pause_point = []() -> core::Status { return core::fail("Processing cancelled"); };
  auto r = ba::run_window_request(context, wav, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Processing cancelled");
}

}  // namespace
