// Reading a job's end from its memo: waiting reasons, stage outcome words, the transcript
// announcement rule and its payload.
#include <gtest/gtest.h>

#include <memory>

#include "processing/outcome.h"

namespace {

using core::json::Value;

// The mode is "transcribe" unless the caller replaces it, as the failure settlement test does for
// each case. The memo id is the same "m1" that the memos in this file use.
std::unique_ptr<pipeline::ProcessingJob> job_of(Value request) {
  auto job = std::make_unique<pipeline::ProcessingJob>();
  job->memo_id = "m1";
  job->mode = "transcribe";
  job->request = std::move(request);
  return job;
}

// Meets every condition for an announcement when paired with a request for task "t1" and attempt
// "a1". Tests break one condition at a time on a copy, so a refusal can be traced to that single
// change.
Value ready_memo() {
  return Value{{"id", "m1"},
               {"asr_complete", true},
               {"generation", {{"id", "t1"}, {"transcription_requested", true}, {"phase", "transcript-ready"}}},
               {"transcription_stage_success", {{"attempt_id", "a1"}, {"version", 1}}}};
}

TEST(JobOutcome, TheFirstWaitingReasonWins) {
  struct Case {
    const char* speakers;
    const char* summary;
    // Null means that no reason is expected. When both stages wait for a model, the speakers are
    // named. "waiting-speakers" is not a reason in itself: the summary is then only waiting for an
    // earlier stage of the same job.
    const char* expected;
  } cases[] = {
      {"waiting-model", "waiting-model", "speakers-waiting-model"},
      {"complete", "waiting-model", "summary-waiting-model"},
      {"complete", "waiting-cloud-authorization", "summary-waiting-authorization"},
      {"complete", "waiting-speakers", nullptr},
      {"pending", "complete", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.speakers) + "/" + c.summary);
    const Value memo{{"speaker_diarization", {{"state", c.speakers}}}, {"auto_processing", {{"summary", c.summary}}}};
    const auto got = processing::waiting_reason(memo);
    if (c.expected) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // A null memo has to give no reason rather than fail on the missing members.
  EXPECT_FALSE(processing::waiting_reason(Value()));
}

TEST(JobOutcome, StageOutcomeWordsFollowTheMemo) {
  struct Case {
    Value memo;
    Value request;
    // Cancellation only colours stages that neither finished nor wait. In the second case the job
    // is cancelled, yet the speaker and summary words remain "wait" and only the unfinished
    // transcription reads "cancelled".
    bool cancelled;
    const char* asr;
    const char* speaker;
    // Without a summary state in the memo, the request decides: if a summary was wanted the word
    // is "failed" or "cancelled", otherwise "skipped". In the last case auto_summarize is true,
    // but summary_after_transcript is false and overrules it, giving "skipped".
    const char* summary;
  } cases[] = {
      {Value{{"asr_complete", true},
             {"speaker_diarization", {{"state", "complete"}}},
             {"generation", {{"phase", "complete"}}}},
       Value::object(), false, "complete", "complete", "complete"},
      {Value{{"speaker_diarization", {{"state", "waiting-model"}}},
             {"auto_processing", {{"summary", "waiting-speakers"}}}},
       Value::object(), true, "cancelled", "wait", "wait"},
      {Value{{"speaker_diarization", {{"state", "not_applicable"}}}}, Value{{"auto_summarize", true}}, false, "failed",
       "skipped", "failed"},
      {Value{{"speaker_diarization", {{"state", "cancelled"}}}}, Value{{"summary_requested", true}}, true, "cancelled",
       "cancelled", "cancelled"},
      // A memo that could not be read: the request decides the summary word.
      {Value(), Value::object(), false, "failed", "failed", "skipped"},
      {Value(), Value{{"auto_summarize", true}, {"summary_after_transcript", false}}, false, "failed", "failed",
       "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memo.dump() + " " + c.request.dump());
    const Value got = processing::stage_outcomes(c.memo, c.request, c.cancelled);
    EXPECT_EQ(got["asr_outcome"], c.asr);
    EXPECT_EQ(got["speaker_outcome"], c.speaker);
    EXPECT_EQ(got["summary_outcome"], c.summary);
  }
}

// The announcement belongs to the attempt whose transcription succeeded; an older or late job
// on the same memo stays silent.
TEST(JobOutcome, AReadyTranscriptIsAnnouncedOnlyForTheAttemptThatMadeIt) {
  // The four jobs differ only in task_id and attempt_id. The owning pointers have to outlive the
  // case table, because its rows hold references to the jobs.
  const auto job_ptr = job_of(Value{{"task_id", "t1"}, {"attempt_id", "a1"}});
  const auto other_attempt_ptr = job_of(Value{{"task_id", "t1"}, {"attempt_id", "a0"}});
  const auto no_attempt_ptr = job_of(Value{{"task_id", "t1"}});
  const auto other_task_ptr = job_of(Value{{"task_id", "t2"}, {"attempt_id", "a1"}});
  const auto& job = *job_ptr;
  const auto& other_attempt = *other_attempt_ptr;
  const auto& no_attempt = *no_attempt_ptr;
  const auto& other_task = *other_task_ptr;
  const std::optional<std::string> none;
  const std::optional<std::string> speakers_wait = "speakers-waiting-model";

  // Each of these memos differs from ready_memo() in one member, so the expected silence can only
  // come from that member.
  Value not_requested = ready_memo();
  not_requested["generation"]["transcription_requested"] = false;
  Value not_complete = ready_memo();
  not_complete["asr_complete"] = false;
  Value deleted = ready_memo();
  deleted["deleted_at"] = "2026-01-01T00:00:00Z";
  Value no_success = ready_memo();
  no_success.erase("transcription_stage_success");

  struct Case {
    const char* name;
    const pipeline::ProcessingJob& job;
    Value memo;
    bool ok;
    // Zero for a job that ran through; the stopped job passes 1 and is not announced even though
    // ok is true.
    int32_t run;
    // With no success recorded the transcript is normally not announced, but a job whose speakers
    // wait for their model is the exception. The two rows that use no_success differ only in this
    // value and expect opposite answers.
    std::optional<std::string> waiting;
    bool expected;
  } cases[] = {
      {"this attempt", job, ready_memo(), true, 0, none, true},
      {"another attempt's success", other_attempt, ready_memo(), true, 0, none, false},
      {"no attempt id", no_attempt, ready_memo(), true, 0, none, false},
      {"no success recorded", job, no_success, true, 0, none, false},
      {"no success but speakers wait for their model", job, no_success, true, 0, speakers_wait, true},
      {"failed job", job, ready_memo(), false, 0, none, false},
      {"stopped job", job, ready_memo(), true, 1, none, false},
      {"another task owns the memo", other_task, ready_memo(), true, 0, none, false},
      {"deleted memo", job, deleted, true, 0, none, false},
      {"transcription not requested", job, not_requested, true, 0, none, false},
      {"transcript not complete", job, not_complete, true, 0, none, false},
      {"memo unreadable", job, Value(), true, 0, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processing::should_notify_transcript(c.memo, c.job, c.ok, c.run, c.waiting), c.expected);
  }
}

// The failure settlement: what the user sees after a job failed or was stopped.
TEST(JobOutcome, AFailedJobSettlesTheMemoByModeAndState) {
  // The transcript is finished and speaker identification is still running, so a failure from here
  // on must not cost the user the text.
  const Value transcript{{"id", "m1"},
                         {"revision", 3},
                         {"asr_complete", true},
                         {"speaker_diarization", {{"state", "running"}}},
                         {"generation", {{"id", "t1"}}}};
  // Adds the two members that make the memo a merged recorder conversation. After a speaker
  // failure it then waits as "waiting_speakers", where the plain transcript becomes "ready".
  Value merged = transcript;
  merged["merged"] = true;
  merged["recorder_reconstruction_intent"] = {{"enabled", true}};
  Value recorder_summary = transcript;
  recorder_summary["recorder_device_id"] = "d1";
  recorder_summary["status"] = "summarizing";
  recorder_summary["speaker_diarization"] = {{"state", "complete"}};
  // Has no asr_complete, so there is no transcript to fall back on and the whole memo ends as
  // failed or cancelled.
  const Value fresh{{"id", "m1"}, {"revision", 2}, {"generation", {{"id", "t1"}}}};

  struct Case {
    const char* name;
    const char* mode;
    Value request;
    Value memo;
    // Decides both the wording and where the message goes. A failure stores "model broke" as the
    // error, while a stop shows "Paused" and leaves the error empty. Once a transcript exists, the
    // speaker failure is stored as a warning instead and the error stays empty.
    bool cancelled;
    Value expected;  // the members the settlement must leave, by pointer
  } cases[] = {
      {"transcription fails", "transcribe", Value::object(), fresh, false,
       Value{{"/status", "failed"},
             {"/step", "Processing failed"},
             {"/error", "model broke"},
             {"/generation/phase", "failed"},
             {"/auto_processing/transcription", "failed"}}},
      {"transcription stopped", "transcribe", Value::object(), fresh, true,
       Value{{"/status", "cancelled"},
             {"/step", "Paused"},
             {"/error", ""},
             {"/generation/phase", "cancelled"},
             {"/auto_processing/transcription", "cancelled"}}},
      {"speakers fail after the transcript, summary wanted", "diarize",
       Value{{"auto_summarize", true}, {"manual_summary_after_transcript", true}}, transcript, false,
       Value{{"/status", "ready"},
             {"/step", "Transcript ready · speaker identification needs attention"},
             {"/error", ""},
             {"/warning", "model broke"},
             {"/generation/phase", "transcript-ready"},
             {"/speaker_diarization/state", "failed"},
             {"/speaker_diarization/resume_when_ready", false},
             {"/auto_processing/summary", "waiting-speakers"},
             {"/auto_processing/explicit_summary", true}}},
      {"speakers fail, no summary wanted: automatic states untouched", "diarize", Value::object(), transcript, false,
       Value{{"/status", "ready"}, {"/auto_processing", nullptr}}},
      {"merged recorder conversation waits for its speakers", "diarize", Value::object(), merged, false,
       Value{{"/status", "waiting_speakers"}, {"/recorder_reconstruction/speaker_stage", "failed"}}},
      {"a recorder summary that fails", "summarize", Value{{"recorder_automatic_stage", "summary"}, {"source_complete", true}},
       recorder_summary, false,
       Value{{"/status", "failed"},
             {"/recorder_summary_state", "failed"},
             {"/auto_processing/summary", "failed"},
             {"/auto_processing/transcription", nullptr}}},
      {"a recorder transcription already complete keeps its state", "transcribe",
       Value{{"recorder_automatic_stage", "transcription"}, {"expected_revision", 3}}, transcript, false,
       Value{{"/recorder_transcription_state", nullptr}, {"/auto_processing/summary", "failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = job_of(c.request);
    job->mode = c.mode;
    // Settlement rewrites the memo in place, so each case works on its own copy; several cases
    // start from the same transcript.
    Value memo = c.memo;
    processing::settle_failed_memo(memo, *job, "model broke", c.cancelled);
    for (const auto& [pointer, value] : c.expected.items()) {
      const Value::json_pointer ptr(pointer);
      // A missing member reads as null, so an expected nullptr means the settlement left the
      // member out or null. That is how the table states that a field must stay untouched.
      const Value got = memo.contains(ptr) ? memo.at(ptr) : Value();
      EXPECT_EQ(got, value) << pointer << " in " << memo.dump();
    }
  }
}

TEST(JobOutcome, AFaultSettlesOnlyAMemoStillBusyWithTheJob) {
  const std::string text = "Local processing stopped unexpectedly. Try again.";
  // Every stage is set to some unfinished state, whether running, pending, queued, held or
  // waiting, to show that a fault closes all of them and leaves none that looks busy for ever.
  Value busy{{"status", "diarizing"},
             {"speaker_diarization", {{"state", "running"}}},
             {"recorder_reconstruction", {{"speaker_stage", "pending"}}},
             {"recorder_summary_state", "held_for_reconstruction"},
             {"recorder_transcription_state", "running"},
             {"auto_processing", {{"summary", "waiting-speakers"}, {"transcription", "queued"}}},
             {"generation", {{"started_at", "2023-11-14T22:13:18Z"}}},
             {"processing_progress", {{"attempt", "a1"}, {"state", "running"}, {"eta_seconds", 40}}}};
  const core::ManualClock clock;  // two seconds after the attempt started
  // An empty result means the memo was settled; a value is the reason for leaving it alone. Hence
  // a false here is the success case.
  ASSERT_FALSE(processing::settle_faulted_memo(busy, "a1", text, clock));
  EXPECT_EQ(busy["status"], "failed");
  EXPECT_EQ(busy["step"], "Processing failed");
  EXPECT_EQ(busy["error"], text);
  EXPECT_EQ(busy["generation"]["phase"], "failed");
  EXPECT_EQ(busy["speaker_diarization"]["state"], "failed");
  EXPECT_EQ(busy["speaker_diarization"]["error"], text);
  EXPECT_EQ(busy["recorder_reconstruction"]["speaker_stage"], "failed");
  EXPECT_EQ(busy["recorder_reconstruction"]["speaker_error"], text);
  EXPECT_EQ(busy["recorder_summary_state"], "failed");
  EXPECT_EQ(busy["recorder_transcription_state"], "failed");
  // The whole object is compared: a stage that was only waiting or queued fails together with the
  // one that was running.
  EXPECT_EQ(busy["auto_processing"], (Value{{"summary", "failed"}, {"transcription", "failed"}}));
  EXPECT_EQ(busy["processing_progress"]["state"], "failed");
  EXPECT_EQ(busy["processing_progress"]["outcome"], "failed");
  // From the start at 22:13:18 to the clock's 22:13:20 is two seconds, so 2000 ms. The remaining
  // time of 40 seconds is cleared to null, since nothing is left to wait for.
  EXPECT_EQ(busy["processing_progress"]["elapsed_ms"], 2000);
  EXPECT_TRUE(busy["processing_progress"]["eta_seconds"].is_null());
  // Both members have to carry the same stamp, so that the memo and its progress show one moment
  // of change.
  EXPECT_EQ(busy["processing_progress"]["updated_at"], busy["updated_at"]);

  // Another attempt's progress stays as it is.
  Value other{{"status", "transcribing"}, {"processing_progress", {{"attempt", "a0"}, {"state", "running"}}}};
  ASSERT_FALSE(processing::settle_faulted_memo(other, "a1", text, clock));
  EXPECT_EQ(other["processing_progress"]["state"], "running");

  // These statuses mean that no work is in progress, including "waiting_speakers". A late fault
  // report must not overwrite such an outcome.
  for (const char* status : {"ready", "failed", "cancelled", "recorded", "waiting_speakers"}) {
    SCOPED_TRACE(status);
    Value settled{{"status", status}, {"error", ""}};
    // Comparing with a full copy shows that a refusal changes nothing at all, not even a
    // timestamp.
    const Value before = settled;
    const auto refused = processing::settle_faulted_memo(settled, "a1", text, clock);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "Processing already settled");
    EXPECT_EQ(settled, before);
  }
}

TEST(JobOutcome, TheResultPayloadCarriesTheMemosValues) {
  const Value memo{{"id", "m1"}, {"folder_id", "f1"}, {"title", "Standup"}, {"revision", 4}};
  // The notes flag follows from the summary id: null gives false, and "s9" below gives true.
  EXPECT_EQ(processing::result_ready_payload(memo, Value()),
            (Value{{"id", "m1"}, {"folder_id", "f1"}, {"title", "Standup"}, {"revision", 4}, {"notes", false},
                   {"summary_id", nullptr}}));
  // A memo without a folder or title still yields both members, as null, so a receiver can rely on
  // the same set of keys.
  const Value bare = processing::result_ready_payload(Value{{"id", "m1"}}, "s9");
  EXPECT_TRUE(bare["folder_id"].is_null());
  EXPECT_TRUE(bare["title"].is_null());
  EXPECT_EQ(bare["notes"], true);
  EXPECT_EQ(bare["summary_id"], "s9");
}

}  // namespace
