/*
 * Checks how the summary stage's time estimate is published, counted down and written into a
 * memo's progress. A scripted history supplies the estimates and records the key and character
 * count it was asked with, so the expected numbers are fixed. The fixture prepares a running
 * summary attempt whose gate is open and whose source length is known, the two conditions a start
 * needs. A start then asks the history, later readings subtract the time passed on the fixture's
 * clock, and applying a reading returns updated progress or nothing.
 */
#include "pipeline/stages/summary_estimate.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "pipeline/tests/fake_job_host.h"

namespace pipeline {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class ScriptedHistory final : public SummaryEtaHistory {
 public:
  std::optional<SummaryEstimate> estimate(const SummaryEtaKey& key, uint64_t chars) override {
    keys.push_back(key);
    last_chars = chars;
    return answer;
  }
  // With no scripted total this reports no change and leaves the state alone, so the countdown
  // keeps the total it started with.
  bool revise_total(SummaryRevisionState& state, double, double) override {
    if (!revised) return false;
    state.total = *revised;
    return true;
  }
  void record_sample(const SummaryEtaKey&, uint64_t, uint64_t) override {}
  std::optional<SummaryEstimate> answer = SummaryEstimate{20, 5, 4, 1};
  std::optional<double> revised;
  std::vector<SummaryEtaKey> keys;
  uint64_t last_chars = 0;
};

class SummaryEstimateTest : public ::testing::Test {
 protected:
  SummaryEstimateTest() {
    f.save_owned({{"status", "summarizing"}, {"processing_progress", running()}});
    job = f.job;
    job->request["model_identity"] = "m1";
    job->request["template"] = {{"id", "general"}, {"version", 3}};
    job->summary_timing.estimate_gate = true;
    job->summary_timing.source_chars.set(1200);
  }
  static Value running() { return {{"attempt", "a1"}, {"stage", "summary"}, {"state", "running"}}; }

  test::MemoFixture f;
  test::FakeJobHost host{f};
  ScriptedHistory history;
  std::shared_ptr<ProcessingJob> job;
};

TEST_F(SummaryEstimateTest, StartWritesTheEstimateOnceUnderTheLocalKey) {
  publish_summary_eta_start(host, history, *job, false);
  publish_summary_eta_start(host, history, *job, false);
  // The second start found the estimate already made: a repeat must not ask the history again, or
  // the countdown could restart.
  ASSERT_EQ(history.keys.size(), 1u);
  EXPECT_EQ(history.last_chars, 1200u);
  const SummaryEtaKey& key = history.keys[0];
  EXPECT_EQ(key, (SummaryEtaKey{"local", "m1", "local-llm", "auto", "general", "3", "t1", test::kMemoId, "a1"}));
  Value progress = f.load()["processing_progress"];
  EXPECT_EQ(progress["eta_seconds"], 20.0);
  EXPECT_EQ(progress["eta_samples"], 5);
  EXPECT_EQ(progress["eta_real_samples"], 4);
  EXPECT_EQ(progress["eta_assumed_samples"], 1);
  EXPECT_TRUE(progress["updated_at"].is_string());
  EXPECT_EQ(summary_eta_context_key(host, *job, true).runtime, "");
}

TEST_F(SummaryEstimateTest, NoSourceOrNoGateMakesNoEstimate) {
  // The first pass opens the gate but has zero source characters; the second has 500 characters
  // but a closed gate. Either condition alone stops the estimate.
  for (int i = 0; i < 2; ++i) {
    auto other = f.make_job("t1", "a1");
    other->summary_timing.estimate_gate = i == 0;
    other->summary_timing.source_chars.set(i == 0 ? 0 : 500);
    publish_summary_eta_start(host, history, *other, false);
    EXPECT_FALSE(other->summary_timing.started.filled());
  }
  EXPECT_TRUE(history.keys.empty());
  EXPECT_FALSE(f.load()["processing_progress"].contains("eta_seconds"));
}

TEST_F(SummaryEstimateTest, RemainingTimeCountsDownToZeroAndFollowsARevision) {
  publish_summary_eta_start(host, history, *job, false);
  f.clock.advance(5s);
  auto now = summary_eta_now(history, *job, std::nullopt, f.clock);
  ASSERT_TRUE(now);
  // The estimate is 20 seconds in total and 5 have passed, which leaves 15.
  EXPECT_DOUBLE_EQ(now->remaining_seconds, 15.0);
  f.clock.advance(60s);
  // Now 65 seconds have passed against a total of 20; the result is held at zero instead of going
  // to -45.
  EXPECT_DOUBLE_EQ(summary_eta_now(history, *job, std::nullopt, f.clock)->remaining_seconds, 0.0);

  runtime_journal::ScopedCapture capture;
  history.revised = 100.0;
  now = summary_eta_now(history, *job, 0.5, f.clock);
  ASSERT_TRUE(now);
  // The revised total of 100 replaces 20 but the start time stays, so 100 - 65 = 35. The initial
  // estimate is kept beside it unchanged.
  EXPECT_DOUBLE_EQ(now->remaining_seconds, 35.0);
  EXPECT_EQ(now->initial.seconds, 20.0);
  auto events = capture.sink().events_named("summary_eta_revision");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["previous_total_seconds"], 20.0);
  EXPECT_EQ(events[0].fields["revised_total_seconds"], 100.0);
  EXPECT_EQ(events[0].fields["elapsed_ms"], 65000);
  EXPECT_EQ(events[0].fields["reason_code"], "reported_stage_progress");
}

TEST_F(SummaryEstimateTest, OnlyThisAttemptsRunningSummaryProgressTakesTheEstimate) {
  // The remaining 12 differs from the initial 20, so the check below shows which of the two is
  // written as the seconds.
  const SummaryRemaining remaining{12, {20, 5, 4, 1}};
  Value other_attempt = running();
  other_attempt["attempt"] = "a0";
  Value other_stage = running();
  other_stage["stage"] = "transcription";
  Value settled = running();
  settled["state"] = "completed";
  // Wrong attempt, wrong stage, settled state and no progress at all: each one must leave the
  // memo's progress without an estimate.
  for (const Value& p : {other_attempt, other_stage, settled, Value()})
    EXPECT_FALSE(apply_summary_eta(*job, remaining, Value{{"processing_progress", p}}, f.clock)) << p.dump();
  auto applied = apply_summary_eta(*job, remaining, Value{{"processing_progress", running()}}, f.clock);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["eta_seconds"], 12.0);
  // The same progress that was accepted above is refused once the job is cancelled.
  job->cancel->store(kJobCancelled);
  EXPECT_FALSE(apply_summary_eta(*job, remaining, Value{{"processing_progress", running()}}, f.clock));
}

}  // namespace
}  // namespace pipeline
