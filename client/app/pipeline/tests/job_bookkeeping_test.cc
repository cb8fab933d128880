/*
 * Checks the retry record that a failed automatic attempt leaves in its memo, the journal event
 * that describes a progress plan, and the decision whether a request wants a summary. The retry
 * tests store a memo through the fixture, record failures at a fixed time and read the memo back.
 * Journal checks need a ScopedCapture that is created before the call being observed.
 */
#include "pipeline/job_bookkeeping.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "memo_fixture.h"

namespace pipeline {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class AutoRetryTest : public ::testing::Test, public test::MemoFixture {
 protected:
  // With the wall clock fixed at kT, the retry times can be compared exactly.
  AutoRetryTest() { clock.set_wall(core::Clock::WallTime(std::chrono::seconds(kT))); }
  static constexpr uint64_t kT = 1'800'000'000;

  // Reloads the memo after the failure, so the returned value is what was stored. The captured
  // error output is thrown away to keep the test log quiet.
  Value fail_once(std::string_view reason = "network") {
    ::testing::internal::CaptureStderr();
    record_auto_attempt_failure(writer(), test::kMemoId, reason, clock);
    (void)::testing::internal::GetCapturedStderr();
    return load()["auto_retry"];
  }
  uint64_t logged_count(runtime_journal::ScopedCapture& capture) {
    auto events = capture.sink().events_named("auto_attempt_failed");
    EXPECT_FALSE(events.empty());
    // EXPECT does not stop the helper, and ASSERT cannot be used in a function that returns a
    // value. This early return keeps back() from being called on an empty list, and 99 matches
    // none of the expected counts.
    if (events.empty()) return 99;
    EXPECT_EQ(events.back().level, "warn");
    return events.back().fields["count"].get<uint64_t>();
  }
};

TEST_F(AutoRetryTest, BackoffThenExhaustionPerOperation) {
  save_owned({{"auto_processing", {{"operation_id", "op-1"}}}});
  runtime_journal::ScopedCapture capture;
  // The clock never advances in this test, so both waits are measured from kT: 60 seconds after
  // the first failure and 120 after the second. The third sets exhausted and a next_at of 0.
  EXPECT_EQ(fail_once("network"), (Value{{"attempts", 1}, {"next_at", kT + 60}, {"exhausted", false},
                                         {"failed_at", kT}, {"last_reason", "network"}, {"operation_id", "op-1"}}));
  EXPECT_EQ(logged_count(capture), 1u);
  Value second = fail_once("timeout");
  EXPECT_EQ(second["attempts"], 2);
  EXPECT_EQ(second["next_at"], kT + 120);
  EXPECT_EQ(second["exhausted"], false);
  Value third = fail_once();
  EXPECT_EQ(third["attempts"], 3);
  EXPECT_EQ(third["next_at"], 0);
  EXPECT_EQ(third["exhausted"], true);
  EXPECT_EQ(logged_count(capture), 3u);

  // A new automatic operation starts counting again.
  Value memo = load();
  memo["auto_processing"]["operation_id"] = "op-2";
  save(memo);
  Value fresh = fail_once();
  EXPECT_EQ(fresh["attempts"], 1);
  EXPECT_EQ(fresh["operation_id"], "op-2");
}

TEST_F(AutoRetryTest, StoredAttemptsThatAreNotANonNegativeIntegerCountAsNone) {
  // A fraction, a negative number and a text are each read as no earlier attempts, so one failure
  // gives 1 rather than 2.5, -1 or 3.
  for (const Value& stored : {Value(1.5), Value(-2), Value("2")}) {
    save_owned({{"auto_retry", {{"attempts", stored}, {"operation_id", ""}}}});
    EXPECT_EQ(fail_once()["attempts"], 1) << stored.dump();
  }
}

TEST_F(AutoRetryTest, DeletedMemoIsLeftAloneAndLoggedWithCountZero) {
  save_owned({{"deleted_at", "2026-01-01T00:00:00+00:00"}});
  const Value before = load();
  runtime_journal::ScopedCapture capture;
  // The returned value is not needed: the whole memo is compared instead, and the warning must
  // still be logged.
  fail_once();
  EXPECT_EQ(load(), before);
  EXPECT_EQ(logged_count(capture), 0u);
}

TEST(ProgressPlanLog, DescribesTheStageOfThePlan) {
  ProcessingJob job;
  job.memo_id = "m";
  job.request = {{"task_id", "t1"}};
  processing_progress::ProgressPlan plan;
  plan.audio_seconds = 90.5;
  plan.text_chars = 1234;
  // progress_total counts the units of the logged stage, not their budgets: two for "organize" and
  // one for "summary".
  plan.units = {{"organize", "prepare", 10}, {"organize", "asr", 20}, {"summary", "prepare", 5}};
  runtime_journal::ScopedCapture capture;
  log_progress_plan(job, plan, "organize");
  log_progress_plan(job, plan, "summary");
  auto events = capture.sink().events_named("progress_plan");
  ASSERT_EQ(events.size(), 2u);
  const Value& organize = events[0].fields;
  EXPECT_EQ(organize["task_id"], "t1");
  EXPECT_TRUE(organize["attempt_id"].is_null());
  EXPECT_EQ(organize["progress_total"], 2);
  EXPECT_EQ(organize["progress_route"], "whisper");
  EXPECT_EQ(organize["progress_unit"], "phase_budget");
  EXPECT_EQ(organize["duration_seconds"], 90.5);
  EXPECT_TRUE(organize["count"].is_null());
  EXPECT_EQ(organize["outcome"], "admitted");
  EXPECT_EQ(events[1].fields["progress_total"], 1);
  // The number of characters is logged for the summary stage only; for "organize" the same field
  // is null.
  EXPECT_EQ(events[1].fields["count"], 1234);
}

TEST(RequestWantsSummary, DecisionTable) {
  // A false summary_after_transcript overrules auto_summarize, but a true one is no wish by
  // itself. Only real booleans count: the text "true" asks for nothing, and the text "false" does
  // not block summary_requested.
  const std::pair<Value, bool> cases[] = {
      {Value::object(), false},
      {{{"summary_after_transcript", true}}, false},
      {{{"summary_after_transcript", false}, {"auto_summarize", true}}, false},
      {{{"auto_summarize", true}}, true},
      {{{"summary_requested", true}}, true},
      {{{"manual_summary_after_transcript", true}}, true},
      {{{"auto_summarize", "true"}}, false},
      {{{"summary_after_transcript", "false"}, {"summary_requested", true}}, true},
  };
  for (const auto& [request, wanted] : cases) EXPECT_EQ(request_wants_summary(request), wanted) << request.dump();
}

}  // namespace
}  // namespace pipeline
