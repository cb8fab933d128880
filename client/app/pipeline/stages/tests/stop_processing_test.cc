/*
 * Checks what stopping a recording does to its stored memo, its jobs and the records that go with
 * it. A test saves a memo, may register or queue jobs in the service, calls stop with or without
 * moving to Trash, and reads everything back from the database. The fixture's store and the
 * service are separate state, so the tests look at both: the memo must show the stop, and the job
 * flags and queue must agree with it.
 */
#include "pipeline/stages/stop_processing.h"

#include <gtest/gtest.h>

#include "pipeline/stages/tests/task_event_capture.h"
#include "pipeline/tests/memo_fixture.h"
#include "workspace_database/record_store.h"

namespace pipeline {
namespace {

using core::json::Value;
using test::kMemoId;

class StopProcessing : public ::testing::Test {
 protected:
  // With a batch, the result is also appended to the caller's value in place; without one the stop
  // concerns the memo alone.
  core::Result<Value> stop(bool trash, Value* batch = nullptr) {
    return stop_memo_processing(service, f.writer(), kMemoId, trash, batch, f.clock);
  }
  // Holds the writer lock until it returns, so it must not be called while a test holds that lock
  // itself.
  std::vector<Value> records(const char* kind) {
    auto g = workspace_database::lock_writer_checked(f.writer());
    return workspace_database::list_records(g->connection(), kind).value();
  }
  // Returns void because ASSERT_TRUE needs that. A failed save marks the test as failed but leaves
  // only this helper, not the calling test.
  void save(const char* kind, const Value& v) {
    auto g = workspace_database::lock_writer_checked(f.writer());
    ASSERT_TRUE(workspace_database::save_record(g->connection(), kind, v));
  }
  // Registers the job before queueing it, so it has its place in the job table when it is
  // withdrawn. The request stays empty unless the test fills it in.
  std::shared_ptr<ProcessingJob> queued(const std::string& memo) {
    auto job = std::make_shared<ProcessingJob>();
    job->memo_id = memo;
    job->mode = "transcribe";
    service.register_job(job);
    service.enqueue(job);
    return job;
  }

  test::MemoFixture f;
  AiService service;
};

TEST_F(StopProcessing, IdleMemoIsMarkedStoppedOnly) {
  f.save_owned({{"status", "ready"}, {"asr_complete", true}, {"auto_processing", {{"summary", "off"}}}});
  auto memo = stop(false);
  ASSERT_TRUE(memo) << memo.error().message;
  Value stored = f.load();
  // Nothing was running, so the status stays "ready"; the stop shows in the flag and the step
  // text.
  EXPECT_EQ(stored["status"], "ready");
  EXPECT_EQ(stored["processing_stopped"], true);
  EXPECT_EQ(stored["step"], "Processing stopped");
  EXPECT_TRUE(stored["progress"].is_null());
  // A summary that was turned off stays off and is not rewritten as cancelled, and no entry
  // appears for the transcription that is already complete.
  EXPECT_EQ(stored["auto_processing"]["summary"], "off");
  EXPECT_FALSE(stored["auto_processing"].contains("transcription"));
  EXPECT_EQ(stored["recorder_summary_state"], "cancelled");
  EXPECT_TRUE(stored["generation"]["id"].is_null());
  // The generation id is cleared above, yet the lineage still names the task and attempt that the
  // log belongs to.
  EXPECT_EQ(stored["processing_log_lineage"], (Value{{"task_id", "t1"}, {"attempt_id", "a1"}}));
}

TEST_F(StopProcessing, RunningJobIsCancelledAfterCommitAndQueuedJobsWithdrawn) {
  f.save_owned({{"status", "summarizing"},
                {"asr_complete", true},
                {"auto_processing", {{"summary", "complete"}}},
                {"speaker_diarization", {{"state", "running"}, {"resume_when_ready", true}}}});
  // Registered but not queued, which is how a job that has already started looks to the service.
  auto running = std::make_shared<ProcessingJob>();
  running->memo_id = kMemoId;
  service.register_job(running);
  auto first = queued(kMemoId);
  // Queued between the two jobs of this memo, so withdrawing them has to pick by memo and not cut
  // off the end of the queue.
  auto other = queued("other");
  auto second = queued(kMemoId);
  ASSERT_TRUE(stop(false));
  Value stored = f.load();
  EXPECT_EQ(stored["status"], "cancelled");
  EXPECT_EQ(stored["auto_processing"]["summary"], "cancelled");  // firm case: regeneration stopped
  EXPECT_EQ(stored["speaker_diarization"]["state"], "cancelled");
  EXPECT_EQ(stored["speaker_diarization"]["resume_when_ready"], false);
  EXPECT_EQ(service.queued_jobs(), std::vector<std::string>{"other"});
  // The job table held one flag per memo: raised to 1, then the entry went with the queued jobs.
  EXPECT_EQ(second->cancel->load(), kJobCancelled);
  EXPECT_EQ(other->cancel->load(), kJobRunning);
}

// A withdrawn job of a task ends in that task's diagnostics as cancelled while queued.
TEST_F(StopProcessing, AWithdrawnJobEndsInItsTaskDiagnostics) {
  test::CapturedTaskEvents& captured = test::captured_task_events();
  constexpr const char* kTask = "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e";
  f.save_owned({{"status", "queued"}});
  auto job = queued(kMemoId);
  // The service shares this job object, so the task id set after queueing is still seen when the
  // job is withdrawn.
  job->request = Value{{"task_id", kTask}};
  ASSERT_TRUE(stop(false));
  const auto ended = captured.wait_for(kTask, "task");
  ASSERT_TRUE(ended) << "no task event for the withdrawn job";
  const std::string record = ended->record.dump();
  // The quotes are part of the search text, so this matches a whole JSON string and not a piece of
  // a longer word.
  EXPECT_NE(record.find("\"cancelled\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"queued\""), std::string::npos) << record;
}

TEST_F(StopProcessing, MindMapJobKeepsACompletedSummary) {
  // The same status and completed summary as in the running case, but the generation is a mind
  // map. The summary was not being redone, so it must stay "complete" instead of turning
  // "cancelled".
  f.save_owned({{"status", "summarizing"},
                {"asr_complete", true},
                {"generation", {{"id", "t1"}, {"kind", "mindmap"}}},
                {"auto_processing", {{"summary", "complete"}}},
                {"recorder_summary_state", "completed"}});
  ASSERT_TRUE(stop(false));
  Value stored = f.load();
  EXPECT_EQ(stored["auto_processing"]["summary"], "complete");
  EXPECT_EQ(stored["recorder_summary_state"], "completed");
}

TEST_F(StopProcessing, TrashWritesTombstonesAndBatchResultInOneStep) {
  f.save_owned({{"status", "transcribing"}, {"recorder_source_identity", "dev:42"}});
  save("recorder_history", {{"id", "h1"}, {"memo_id", kMemoId}});
  save("recorder_history", {{"id", "h2"}, {"memo_id", "other"}});
  Value batch{{"id", "workspace-batch:r1"}, {"results", Value::array()}};
  // The batch is stored and also kept here; the stop updates this copy, which is used again for
  // the second call.
  save("workspace_batch", batch);
  ASSERT_TRUE(stop(true, &batch));
  Value stored = f.load();
  EXPECT_EQ(stored["status"], "trashed");
  // The memo was transcribing, but what is kept for later is "cancelled", so it would not come
  // back with a job that no longer runs.
  EXPECT_EQ(stored["previous_status"], "cancelled");
  EXPECT_EQ(stored["step"], "Moved to Trash");
  EXPECT_TRUE(stored["deleted_at"].is_string());
  auto tombstones = records("recorder_deleted_memo");
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0]["source_identity"], "dev:42");
  EXPECT_TRUE(tombstones[0]["playable_sha256"].is_null());
  // Only the history entry of this memo is marked: h1 gets a tombstone, h2 belongs to another memo
  // and stays as it was.
  for (const auto& h : records("recorder_history")) EXPECT_EQ(h.contains("tombstone"), h["id"] == "h1");
  ASSERT_EQ(batch["results"].size(), 1u);
  EXPECT_EQ(batch["results"][0]["recording_status"], "trashed");
  EXPECT_TRUE(batch["results"][0]["generation_id"].is_null());

  // Again: nothing changes in the memo, the batch still gets a result.
  const Value before = f.load();
  ASSERT_TRUE(stop(true, &batch));
  EXPECT_EQ(f.load(), before);
  ASSERT_EQ(batch["results"].size(), 2u);
  // Moving to Trash can be repeated, but a plain stop of a recording already there is refused.
  EXPECT_EQ(stop(false).error().message, kRecordingInTrash);
}

TEST_F(StopProcessing, BrokenBatchRecordRollsEverythingBack) {
  f.save_owned({{"status", "transcribing"}});
  const Value before = f.load();
  // A text where the list should be makes appending the result fail, after the stop has been asked
  // to change the memo as well.
  Value batch{{"id", "workspace-batch:r2"}, {"results", "not a list"}};
  auto r = stop(true, &batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kBatchResultsNotArray);
  // The memo equals its earlier copy in full, so no cancelled or trashed status is left behind,
  // and the caller's batch is unchanged too.
  EXPECT_EQ(f.load(), before);
  EXPECT_EQ(batch["results"], "not a list");
  // A batch that is itself an array is refused as well, as an error value and not an exception.
  EXPECT_FALSE(append_batch_result(Value::array(), before));
}

}  // namespace
}  // namespace pipeline
