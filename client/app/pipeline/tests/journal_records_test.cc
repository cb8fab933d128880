// Every journal record the job's bookkeeping writes passes the journal's closed vocabulary whole;
// a word outside it would make the writer drop the field or the record.
#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/uuid.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/job_progress.h"
#include "pipeline/progress_commit.h"
#include "pipeline/request_entry.h"
#include "processing_progress/log_event.h"
#include "runtime_journal/field_rules.h"

namespace pipeline {
namespace {

using core::json::Value;

// Builds a processing job and a two-unit progress plan, then captures the journal entries that the
// bookkeeping calls and two direct log events produce. The captured entries are checked twice:
// first as whole records by module and event, then field by field.
TEST(JobJournalRecords, AreAdmittedWhole) {
  ProcessingJob job;
  job.memo_id = core::new_uuid_v4();
  job.request = {{"task_id", core::new_uuid_v4()}, {"attempt_id", core::new_uuid_v4()}};
  processing_progress::ProgressPlan plan;
  plan.audio_seconds = 42.5;
  plan.text_chars = 900;
  plan.units = {{"organize", "prepare", 10}, {"summary", "draft", 20}};

  // The capture has to exist before the first logging call, since its sink is what the assertions
  // read.
  runtime_journal::ScopedCapture capture;
  log_progress_plan(job, plan, "organize");
  log_progress_plan(job, plan, "summary");
  log_progress_rejected(job, "attempt_mismatch");
  log_result_notification(job, true, "in_app", true);
  log_result_notification(job, false, "native", false);
  (void)log_transcription_eta_seed(std::nullopt, {{"duration", 61.5}}, job);
  ::testing::internal::CaptureStderr();
  processing_progress::emit_log_event("warn", "pipeline", "auto_attempt_failed",
                                      {{"memo_id", job.memo_id}, {"reason_code", "network"}, {"count", 2}});
  processing_progress::emit_log_event("info", "local-ai", "whisper_restart_requested",
                                      {{"backend", "platform-default"}, {"reason_code", "retry"}});
  (void)::testing::internal::GetCapturedStderr();

  const auto entries = capture.sink().entries();
  // Each call above leaves one entry: two plans, one rejection, two notifications, one seed and
  // two log events make 8. The assertion also keeps the loop below from passing on an empty list.
  ASSERT_EQ(entries.size(), 8u);
  for (const auto& e : entries) {
    EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.module << " " << e.event;
    // The check per field names the exact key and value in the failure text, which the verdict on
    // the record cannot do.
    for (auto it = e.fields.begin(); it != e.fields.end(); ++it)
      EXPECT_TRUE(runtime_journal::field_value_valid(it.key(), it.value()))
          << e.event << "." << it.key() << " = " << it.value().dump();
  }
}

}  // namespace
}  // namespace pipeline
