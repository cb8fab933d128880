/*
 * Checks how a running job's progress reaches its memo, its host and the journal: the summary
 * plan, stage completion, the remaining-time estimate, speaker failures and status texts. The
 * fixture supplies the memo, the job and a clock moved by hand, while FakeJobHost records the
 * reports and supplies the estimate. A test of the estimate sets the start time, publishes the
 * estimate and only then stores it, because the stored value depends on the time that has run
 * since the start.
 */
#include "pipeline/job_progress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/fault.h"
#include "core/journal.h"
#include "core/time.h"
#include "fake_job_host.h"

namespace pipeline {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class JobProgressTest : public ::testing::Test, public test::MemoFixture {
 protected:
  // The host gets this fixture itself, whose base part is built before the member and destroyed
  // after it.
  JobProgressTest() : host_(*this) {
    processing_progress::ProgressPlan plan;
    plan.units = {{"organize", "prepare", 1000}, {"organize", "asr", 5000}, {"summary", "prepare", 100},
                  {"summary", "draft", 900}};
    job->initial_plan.set(plan);
  }
  test::FakeJobHost host_;
};

TEST_F(JobProgressTest, SummaryPlanIsRecalibratedOnceAndLoggedOnce) {
  save_owned();
  runtime_journal::ScopedCapture capture;
  // Only the first segment counts: "héllo" is five characters in six bytes, the number 7 is not
  // text and the last segment has no text at all.
  const std::vector<Value> segments = {{{"text", "héllo"}}, {{"text", 7}}, {{"id", 1}}};
  ASSERT_TRUE(update_summary_progress(host_, *job, segments));
  auto plan = job->summary_plan.get();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->text_chars, 5u);  // scalars, not bytes; non-text segments add nothing
  // The second call succeeds but changes nothing: the plan is filled once, so the longer text
  // neither raises the 5 nor adds a second log event.
  ASSERT_TRUE(update_summary_progress(host_, *job, {{{"text", "a much longer transcript"}}}));
  EXPECT_EQ(job->summary_plan.get()->text_chars, 5u);
  EXPECT_EQ(capture.sink().events_named("progress_plan").size(), 1u);
}

TEST_F(JobProgressTest, SummaryAlreadyReportingOrAnotherAttemptKeepsThePlan) {
  // Two reasons to leave the plan alone: the memo already shows progress in the summary stage, or
  // its generation names attempt "a0" while the job is "a1".
  for (const Value& extra : {Value{{"processing_progress", {{"stage", "summary"}, {"percent", 5}}}},
                             Value{{"generation", {{"id", "t1"}, {"log_attempt_id", "a0"}}}}}) {
    save_owned(extra);
    auto fresh = make_job("t1", "a1");
    // The new job gets the same initial plan, so a missing summary plan cannot be blamed on a
    // missing starting point.
    fresh->initial_plan.set(*job->initial_plan.get());
    ASSERT_TRUE(update_summary_progress(host_, *fresh, {}));
    EXPECT_FALSE(fresh->summary_plan.filled()) << extra.dump();
  }
  // The counterpart to the loop: with a plain owned memo even an empty transcript fills the plan,
  // with 0 characters. The skips above are therefore due to the memo and not to the empty list.
  save_owned();
  ASSERT_TRUE(update_summary_progress(host_, *job, {}));
  EXPECT_EQ(job->summary_plan.get()->text_chars, 0u);
}

// The last unit is found in plan order within the stage: "asr" ends "organize" although units of
// "summary" follow it.
TEST_F(JobProgressTest, CompleteStageReportsTheLastUnitOfTheStage) {
  ASSERT_TRUE(complete_stage_progress(host_, *job, "organize"));
  ASSERT_TRUE(complete_stage_progress(host_, *job, "summary"));
  ASSERT_EQ(host_.progress.size(), 2u);
  EXPECT_EQ(host_.progress[0].phase, "asr");
  EXPECT_EQ(host_.progress[1].phase, "draft");
  EXPECT_EQ(host_.progress[1].state, "complete");
}

TEST_F(JobProgressTest, SeedOnlyFromAPositiveNumericDuration) {
  runtime_journal::ScopedCapture capture;
  // A duration that is already known wins over the 99 in the memo and logs no seed, as the empty
  // event list below confirms.
  EXPECT_EQ(log_transcription_eta_seed(12.5, {{"duration", 99}}, *job), 12.5);
  for (const Value& d : {Value(0), Value(-3.0), Value("60"), Value(nullptr)})
    EXPECT_FALSE(log_transcription_eta_seed(std::nullopt, {{"duration", d}}, *job)) << d.dump();
  EXPECT_TRUE(capture.sink().events_named("transcription_eta_seed").empty());
  EXPECT_EQ(log_transcription_eta_seed(std::nullopt, {{"duration", 61}}, *job), 61.0);
  auto seeds = capture.sink().events_named("transcription_eta_seed");
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].fields["duration_source"], "imported_duration");
}

TEST_F(JobProgressTest, StoredEtaLeavesThePausedTimeOutAndNeverOverwrites) {
  // The null eta_seconds marks an estimate still to be stored; attempt, stage and phase match the
  // running job.
  const Value running{{"attempt", "a1"}, {"stage", "organize"}, {"state", "running"}, {"phase", "asr"},
                      {"eta_seconds", nullptr}};
  save_owned({{"processing_progress", running}});
  job->request["batch_model"] = "small-q5_1";
  job->pause = asr_pause::AsrPauseControl::create({{"task_id", "t1"}}, clock);
  job->transcription_started.set(clock.mono_now());
  host_.estimate = transcription_eta::TranscriptionEtaEstimate{100.0, 2, 1, 3};
  publish_transcription_eta(host_, *job, 600);
  ASSERT_TRUE(job->transcription_eta.get() && *job->transcription_eta.get());

  // 40 s of which 30 s paused.
  job->pause->begin_running();
  ASSERT_TRUE(job->pause->request_change(true));
  std::atomic<uint32_t> stop{0};
  // pause_point holds its caller while the pause lasts, so it needs a thread of its own while this
  // one moves the clock.
  std::thread worker([&] { (void)job->pause->pause_point(stop); });
  // The deadline uses real time because the fixture's clock stands still during the wait, and it
  // keeps a missed pause from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (job->pause->current_state_name() != std::optional<std::string_view>("paused") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Advanced only once the worker is seen as paused, so that the full 30 seconds count as paused
  // time.
  clock.advance(30s);
  ASSERT_TRUE(job->pause->request_change(false));
  job->pause->notify_state_changed();
  // Joined before the next advance, so the following 10 seconds count as running time.
  worker.join();
  clock.advance(10s);
  ASSERT_EQ(job->paused_ms(), 30000u);

  store_progress_eta(host_, *job);
  Value progress = load()["processing_progress"];
  // 40 seconds have passed and 30 of them were paused, so 10 are taken from the estimate of 100.
  EXPECT_EQ(progress["eta_seconds"], 90.0);
  EXPECT_EQ(progress["eta_samples"], 3);
  EXPECT_EQ(progress["eta_real_samples"], 2);
  EXPECT_EQ(progress["eta_assumed_samples"], 1);

  clock.advance(5s);
  // A new calculation would now give 85, but the stored 90 stays. Only updated_at moves on to the
  // current time.
  store_progress_eta(host_, *job);
  Value memo = load();
  EXPECT_EQ(memo["processing_progress"], progress);
  EXPECT_EQ(memo["updated_at"], core::now_rfc3339(clock));
}

// The estimate is advisory: a write that fails is dropped, and the recording's processing state is
// still told to the recorder diagnostics.
TEST_F(JobProgressTest, AnEstimateThatCannotBeStoredStillJournalsTheRecordingsState) {
  save_owned({{"processing_progress",
               {{"attempt", "a1"}, {"stage", "organize"}, {"state", "running"}, {"phase", "asr"}, {"eta_seconds", nullptr}}}});
  job->request["batch_model"] = "small-q5_1";
  job->transcription_started.set(clock.mono_now());
  host_.estimate = transcription_eta::TranscriptionEtaEstimate{100.0, 2, 1, 3};
  publish_transcription_eta(host_, *job, 600);
  clock.advance(10s);
  int journalled = 0;
  // Set after the estimate is published, so the counter sees only what the store call reports.
  job->journal = [&](const Value&) { ++journalled; };
  {
    // Writes fail with a full disk only inside this block; the fault is lifted at its end.
    core::fault::Scoped full("storage.write", ENOSPC);
    store_progress_eta(host_, *job);
  }
  EXPECT_EQ(journalled, 1);
}

TEST_F(JobProgressTest, SpeakerFailureKeepsStageAndStoresTheMessageUnchanged) {
  save_owned({{"speaker_diarization", {{"state", "running"}, {"stage", "embeddings"}, {"resume_when_ready", true}}}});
  // Text outside ASCII must come back exactly as given. The stage stays "embeddings", telling
  // where the work failed, and resume_when_ready turns false.
  const std::string message = "Не удалось разделить говорящих — 話者";
  ASSERT_TRUE(mark_speaker_diarization_failed(host_, *job, message));
  EXPECT_EQ(load()["speaker_diarization"],
            (Value{{"state", "failed"}, {"stage", "embeddings"}, {"error", message}, {"resume_when_ready", false}}));
}

TEST_F(JobProgressTest, SummaryStatusReportsThePhaseOfItsRouteAndKeepsTheStatusWhenReportingFails) {
  save_owned();
  ASSERT_TRUE(publish_summary_status(host_, *job, "Writing summary · source part 1/3"));
  EXPECT_TRUE(host_.reported.empty());  // a local summary reports only loading and saving
  // The same text is now reported, because the job has a cloud summary: its route decides whether
  // "Writing summary" counts as the draft phase.
  job->request["cloud_summary"] = {{"mode", "cloud"}};
  ASSERT_TRUE(publish_summary_status(host_, *job, "Writing summary · source part 1/3"));
  EXPECT_EQ(host_.reported, std::vector<std::string>{"summary/draft"});

  // The error from the host reaches the caller, yet the step and status are already in the memo
  // and are not rolled back.
  host_.report_result = core::fail("Processing cancelled");
  auto r = publish_summary_status(host_, *job, "Saving summary");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Processing cancelled");
  EXPECT_EQ(load()["step"], "Saving summary");
  EXPECT_EQ(load()["status"], "summarizing");
}

// The first flag selects the stage, the last one the outcome, and the channel name is logged as
// the phase.
TEST(ResultNotificationLog, StageAndOutcomeFollowTheFlags) {
  ProcessingJob job;
  job.memo_id = "m";
  runtime_journal::ScopedCapture capture;
  log_result_notification(job, true, "in_app", true);
  log_result_notification(job, false, "native", false);
  auto events = capture.sink().events_named("result_notification_emitted");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields["stage"], "summary_commit");
  EXPECT_EQ(events[0].fields["outcome"], "complete");
  EXPECT_EQ(events[1].fields["stage"], "terminal");
  EXPECT_EQ(events[1].fields["phase"], "native");
  EXPECT_EQ(events[1].fields["outcome"], "failed");
}

}  // namespace
}  // namespace pipeline
