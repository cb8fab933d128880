/*
 * Tests how AiService reports its state and how shutdown, pause requests and live sessions act on
 * its jobs. The fixture wires the service to a fake speech runtime, and each test makes jobs by
 * hand and marks one active without running any transcription. Job and service share the cancel
 * flag and the pause control, so the tests read the service's effect straight from the job.
 */
#include "pipeline/ai_service.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using core::json::Value;

// Counts how often the service clears the speech runtime and offers a settable port. The counter
// is atomic so that a clear on another thread can be counted.
struct FakeSpeech final : SpeechRuntimeControl {
  std::atomic<int> clears{0};
  std::optional<uint16_t> port;
  void clear_runtime_state() override { clears.fetch_add(1); }
  std::optional<uint16_t> try_port() const override { return port; }
};

class AiServiceTest : public ::testing::Test {
 protected:
  // The two empty members leave the service without a language model port and without a download
  // lookup, so both show as null in the status.
  AiServiceTest() : speech_(std::make_shared<FakeSpeech>()), service_(AiServiceEnvironment{speech_, {}, {}}) {}

  std::shared_ptr<ProcessingJob> job(const char* memo, const char* task) {
    auto j = std::make_shared<ProcessingJob>();
    j->memo_id = memo;
    j->request = {{"task_id", task}};
    j->pause = asr_pause::AsrPauseControl::create({{"task_id", task}});
    return j;
  }
  // Sets the job active directly, without registering or queueing it.
  void activate(const std::shared_ptr<ProcessingJob>& j) { service_.set_active(ActiveJob{j->memo_id, j->cancel, j->pause}); }

  // Must stay declared before service_: members are initialised in declaration order, and service_
  // is built from this pointer.
  std::shared_ptr<FakeSpeech> speech_;
  AiService service_;
};

TEST_F(AiServiceTest, StatusWithNothingRunning) {
  Value status = service_.status_json();
  EXPECT_EQ(status["checking"], true);
  EXPECT_EQ(status["asr"], false);
  EXPECT_EQ(status["model"], false);
  EXPECT_EQ(status["ports"], (Value{{"asr", nullptr}, {"llm", nullptr}}));
  EXPECT_TRUE(status["active_job"].is_null());
  EXPECT_TRUE(status["downloads"].is_null());
}

TEST_F(AiServiceTest, StatusNamesTheActiveJobPortsAndTheDownloadsOfTheConfiguredModel) {
  std::string asked;
  AiService service(AiServiceEnvironment{speech_, [] { return std::optional<uint16_t>(8081); },
                                         [&](std::string_view model) -> core::Result<Value> {
                                           asked = model;
                                           return Value{{"model", {{"installed", true}}}};
                                         }});
  // Set after the service was built, yet the status shows 9000, because the port is asked for when
  // the status is made.
  speech_->port = 9000;
  auto j = job("m1", "t1");
  service.set_active(ActiveJob{j->memo_id, j->cancel, j->pause});
  Value status = service.status_json();
  EXPECT_EQ(status["ports"], (Value{{"asr", 9000}, {"llm", 8081}}));
  EXPECT_EQ(status["active_job"], "m1");
  EXPECT_EQ(asked, "large-v3-turbo-q5_0");
  // The first status asked for the default model; after the merge the next one asks for
  // "small-q5_1", so the lookup follows the current configuration. The second call is made only
  // for that lookup.
  service.merge_status({{"asr_model", "small-q5_1"}});
  (void)service.status_json();
  EXPECT_EQ(asked, "small-q5_1");
}

TEST_F(AiServiceTest, ShutdownCancelsQueuedJobsThatNeverStartedAndStopsTheSpeechServer) {
  auto running = job("m1", "t1");
  auto queued = job("m2", "t2");
  for (auto& j : {running, queued}) service_.register_job(j);
  // Only m2 is queued; m1 is registered and active, so queued_jobs lists m2 alone. Shutdown must
  // cancel both, but clears the speech runtime once, not once per job.
  service_.enqueue(queued);
  activate(running);
  EXPECT_TRUE(service_.has_active_job());
  EXPECT_EQ(service_.queued_jobs(), std::vector<std::string>{"m2"});
  service_.shutdown();
  EXPECT_TRUE(service_.shutting_down());
  EXPECT_EQ(running->cancel->load(), kJobCancelled);
  EXPECT_EQ(queued->cancel->load(), kJobCancelled);
  EXPECT_EQ(speech_->clears.load(), 1);
}

TEST_F(AiServiceTest, PauseRequestsOnlyReachTheActiveTranscriptionOfTheSameTask) {
  auto j = job("m1", "t1");
  j->pause->begin_running();
  activate(j);
  // The first request names another memo, the second the right memo with an outdated task id. Both
  // must get the same refusal.
  const std::pair<const char*, std::optional<std::string>> stale[] = {{"m2", std::nullopt}, {"m1", "t-old"}};
  for (const auto& [memo, task] : stale) {
    auto r = service_.request_transcription_pause(memo, task, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Transcription is no longer running");
  }
  auto paused = service_.request_transcription_pause("m1", "t1", true);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_TRUE((*paused)["asr_pause"].is_string());

  // The job is still active, so a cancelled one is told apart from one that is no longer running
  // by its message.
  j->cancel->store(kJobCancelled);
  auto cancelled = service_.request_transcription_pause("m1", std::nullopt, false);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Processing cancelled");
}

TEST_F(AiServiceTest, PauseStateAnnotatesOnlyTheActiveTranscribingMemo) {
  auto j = job("m1", "t1");
  j->pause->begin_running();
  activate(j);
  ASSERT_TRUE(service_.request_transcription_pause("m1", std::nullopt, true));
  Value active{{"id", "m1"}, {"status", "transcribing"}, {"generation", {{"id", "t1"}}}};
  service_.annotate_transcription_pause(active);
  EXPECT_TRUE(active.contains("asr_pause"));
  // Each value differs from the annotated memo in one member: the memo id, the status or the
  // generation id.
  for (Value other : {Value{{"id", "m2"}, {"status", "transcribing"}, {"generation", {{"id", "t1"}}}},
                      Value{{"id", "m1"}, {"status", "summarizing"}, {"generation", {{"id", "t1"}}}},
                      Value{{"id", "m1"}, {"status", "transcribing"}, {"generation", {{"id", "t0"}}}}}) {
    service_.annotate_transcription_pause(other);
    EXPECT_FALSE(other.contains("asr_pause")) << other.dump();
  }
}

TEST_F(AiServiceTest, LiveSessionInterruptsTheActiveJobWithoutOverwritingACancellation) {
  service_.pause_active_job();  // nothing active: nothing happens
  service_.join_background();
  EXPECT_EQ(speech_->clears.load(), 0);

  auto j = job("m1", "t1");
  activate(j);
  service_.pause_active_job();
  service_.join_background();
  EXPECT_EQ(j->cancel->load(), kJobInterrupted);
  EXPECT_EQ(speech_->clears.load(), 1);

  auto cancelled = job("m2", "t2");
  // An interruption must not replace a cancellation already stored, yet the speech runtime is
  // still cleared, which takes the count from 1 to 2.
  cancelled->cancel->store(kJobCancelled);
  activate(cancelled);
  service_.pause_active_job();
  service_.join_background();
  EXPECT_EQ(cancelled->cancel->load(), kJobCancelled);
  EXPECT_EQ(speech_->clears.load(), 2);
}

}  // namespace
}  // namespace pipeline
