/*
 * Checks what commit_progress_update() does to a stored memo in three situations: the job's
 * current attempt, an outdated or cancelled one, and a job that has lost the memo. Each test saves
 * a memo through the fixture, commits an update and loads the memo again, while the update's
 * stored flag tells whether the progress object was written.
 */
#include "pipeline/progress_commit.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/time.h"
#include "memo_fixture.h"

namespace pipeline {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class ProgressCommitTest : public ::testing::Test, public test::MemoFixture {
 protected:
  Value progress(int percent) {
    // The attempt inside the object stays "a1"; what a test varies is the attempt given beside it
    // in ProgressUpdate.
    return {{"stage", "organize"}, {"phase", "asr"}, {"percent", percent}, {"attempt", "a1"}, {"state", "running"}};
  }
};

TEST_F(ProgressCommitTest, CurrentAttemptStoresTheObject) {
  save_owned({{"updated_at", "2020-01-01T00:00:00+00:00"}});
  ProgressUpdate u{"a1", progress(12)};
  ASSERT_TRUE(commit_progress_update(writer(), *job, u, clock));
  EXPECT_TRUE(u.stored);
  Value memo = load();
  EXPECT_EQ(memo["processing_progress"]["percent"], 12);
  EXPECT_EQ(memo["updated_at"], core::now_rfc3339(clock));
}

TEST_F(ProgressCommitTest, OlderAttemptOrCancelledJobOnlyRefreshesUpdatedAt) {
  for (bool cancelled : {false, true}) {
    save_owned({{"processing_progress", progress(40)}, {"updated_at", "2020-01-01T00:00:00+00:00"}});
    clock.advance(1s);
    job->cancel->store(cancelled ? kJobCancelled : kJobRunning);
    // Each round has one reason to be refused: the cancelled job uses the current attempt a1, the
    // running job the old attempt a0.
    ProgressUpdate u{cancelled ? Value("a1") : Value("a0"), progress(5)};
    ASSERT_TRUE(commit_progress_update(writer(), *job, u, clock));
    EXPECT_FALSE(u.stored);
    Value memo = load();
    EXPECT_EQ(memo["processing_progress"]["percent"], 40);
    EXPECT_EQ(memo["updated_at"], core::now_rfc3339(clock));
  }
}

TEST_F(ProgressCommitTest, LostOwnershipWritesNothing) {
  // The attempt still matches, so the other task id, t2, is what takes ownership away.
  save_owned({{"generation", {{"id", "t2"}, {"log_attempt_id", "a1"}}}, {"updated_at", "2020-01-01T00:00:00+00:00"}});
  const Value before = load();
  ProgressUpdate u{"a1", progress(12)};
  auto r = commit_progress_update(writer(), *job, u, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This processing task no longer owns the recording");
  EXPECT_FALSE(u.stored);
  // Compares the whole memo, so not even updated_at may move here, unlike for an old attempt.
  EXPECT_EQ(load(), before);
}

TEST_F(ProgressCommitTest, RejectedUpdateIsJournalled) {
  runtime_journal::ScopedCapture capture;
  log_progress_rejected(*job, "unknown_phase");
  auto events = capture.sink().events_named("progress_rejected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].module, "pipeline");
  EXPECT_EQ(events[0].fields,
            (Value{{"task_id", "t1"}, {"memo_id", test::kMemoId}, {"attempt_id", "a1"}, {"stage", "progress"},
                   {"outcome", "invalid"}, {"reason_code", "unknown_phase"}}));
}

}  // namespace
}  // namespace pipeline
