/*
 * Checks how build_processing_request turns one admitted attempt into the queued state of a memo.
 * The function answers whether the attempt is admitted and rewrites the memo it is handed. The
 * tests override fields of an Attempt, call apply on a memo and compare the resulting JSON, often
 * as whole objects so that a leftover or extra key fails too. Task id, batch model and time are
 * fixed inside apply, which lets the expected values be literals. The memo as it was read and the
 * memo being written are separate inputs, and a test may give them different contents.
 */
#include "pipeline/attempt_record.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/json_lookup.h"

namespace pipeline {
namespace {

using core::json::Value;
using json_lookup::at;

// One attempt as admission describes it; each test changes what it is about.
struct Attempt {
  bool automatic_diarize = false;
  bool interactive_transcribe = false;
  Value authorization;
  // The ids reappear in the generation record as log_attempt_id and log_operation_id, and
  // asr_language becomes the language of last_transcription_choice. progress_plan and
  // model_identity are filled so that a test can see them missing from the stored copy.
  Value snapshot = {{"task_id", "t1"}, {"attempt_id", "a1"}, {"operation_id", "o1"}, {"asr_language", "de"},
                    {"template", {{"id", "meeting"}, {"name", "Meeting"}}}, {"progress_plan", {{"x", 1}}},
                    {"model_identity", "m"}};
  Value request = Value::object();
  bool transcribes = true;
  bool speakers_pending = false;
  bool speaker_only = false;
  Value memo_as_read = Value::object();
  std::string mode = "transcribe";
  bool initial_speakers = false;
  bool permission = false;
  Value inherited;

  // Changes nothing but the memo and returns the admission answer, so a false result can be
  // checked against an unchanged memo. The designated initializers must stay in the order in which
  // the request struct declares its members, or this does not compile.
  bool apply(Value& memo) const {
    // The stage is required for a transcription and also for initial speakers, while the purpose
    // below looks at transcribes alone: initial speakers without a transcription give a required
    // stage with purpose "speaker_attribution".
    const bool required = transcribes || initial_speakers;
    return build_processing_request({.automatic_diarize = automatic_diarize,
                                     .interactive_transcribe = interactive_transcribe,
                                     .audio_authorization = authorization,
                                     .batch_model = "large-v3-turbo-q5_0",
                                     .snapshot = snapshot,
                                     .request = request,
                                     .transcribes = transcribes,
                                     .speakers_pending = speakers_pending,
                                     .speaker_only = speaker_only,
                                     .memo_as_read = memo_as_read,
                                     .task_id = "t1",
                                     .mode = mode,
                                     .stage_required = required,
                                     .purpose = transcribes ? "transcription" : "speaker_attribution",
                                     .inherited_attempt_id = inherited,
                                     .initial_speakers = initial_speakers,
                                     .auto_summary_permission = permission,
                                     .now = "2026-01-02T03:04:05Z"},
                                    memo);
  }
};

// A ready transcript whose automatic speaker identification waits for its models.
Value waiting_speakers(Value count) {
  Value memo = {{"id", "m1"},
                {"status", "ready"},
                {"asr_complete", true},
                {"speaker_diarization",
                 {{"state", "waiting-model"}, {"resume_when_ready", true}, {"error", "Models missing"}}}};
  // A null count leaves the key out instead of storing null, so the "first" case meets a memo that
  // has never been counted.
  if (!count.is_null()) memo["speaker_diarization"]["attempt_count"] = count;
  return memo;
}

// The count of earlier attempts lives in the memo itself: absent becomes 1, 1 becomes 2, and a
// stored 2 refuses the next attempt.
TEST(BuildProcessingRequest, AutomaticSpeakerIdentificationIsAdmittedTwiceAtMost) {
  struct Case {
    const char* name;
    Value memo;
    bool admitted;
    Value count_after;
  };
  // This memo has no attempt_count, so its refusal can come only from the state and not from the
  // limit of two.
  Value complete = waiting_speakers(nullptr);
  complete["speaker_diarization"]["state"] = "complete";
  const Case cases[] = {
      {"first", waiting_speakers(nullptr), true, 1},
      {"second", waiting_speakers(1), true, 2},
      {"third", waiting_speakers(2), false, nullptr},
      {"no longer pending", complete, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.automatic_diarize = true;
    a.mode = "diarize";
    a.transcribes = false;
    a.speaker_only = true;
    // The memo as read and the memo to be written start out equal here, as when nothing changed
    // between reading and admission.
    a.memo_as_read = c.memo;
    Value memo = c.memo;
    // A wrong answer ends the whole test, because the checks below make sense only for the
    // expected outcome. The trace above names the case that stopped it.
    ASSERT_EQ(a.apply(memo), c.admitted);
    if (!c.admitted) {
      // A refused attempt must leave no trace: the count stays at 2 and the old state and error
      // remain.
      EXPECT_EQ(memo, c.memo);
      continue;
    }
    // Comparing the whole object also proves that the earlier "Models missing" error is gone, and
    // that resume_when_ready survives the change from "waiting-model" to "pending".
    EXPECT_EQ(memo["speaker_diarization"], (Value{{"state", "pending"},
                                                  {"stage", "identifying_speakers"},
                                                  {"updated_at", "2026-01-02T03:04:05Z"},
                                                  {"resume_when_ready", true},
                                                  {"attempt_count", c.count_after},
                                                  {"attempt_task_id", "t1"}}));
    EXPECT_EQ(memo["status"], "queued");
    EXPECT_EQ(memo["step"], "Waiting to identify speakers");
  }
}

// Follows two admissions, one local and one with a cloud authorization, and checks that the memo
// describes the new attempt without losing what it should keep.
TEST(BuildProcessingRequest, TheMemoNamesTheNewAttempt) {
  Attempt a;
  a.interactive_transcribe = true;
  // custom_prompt is a number on purpose: it is not text, so the memo's own "kept" must survive,
  // while the text values for template and summary_language are taken over.
  a.request = {{"recorder_automatic_stage", "summary"}, {"template", "meeting"}, {"custom_prompt", 3},
               {"summary_language", "Deutsch"}};
  a.memo_as_read = {{"asr_complete", true}};
  a.snapshot["repair_summary_only_transcription_cancellation"] = false;
  const Value settled = {{"state", "complete"}};
  // diarize and processing_stopped start with the opposite of the expected values, so the checks
  // below fail if either is merely left as it was.
  Value memo = {{"id", "m1"}, {"asr_complete", true}, {"speaker_diarization", settled}, {"diarize", false},
                {"processing_stopped", true}, {"custom_prompt", "kept"}};
  ASSERT_TRUE(a.apply(memo));
  EXPECT_EQ(memo["last_transcription_choice"], (Value{{"model", "large-v3-turbo-q5_0"}, {"language", "de"}}));
  EXPECT_EQ(memo["processing_stopped"], false);
  EXPECT_EQ(memo["recorder_summary_state"], "running");
  EXPECT_EQ(memo["template"], "meeting");
  EXPECT_EQ(memo["summary_language"], "Deutsch");
  EXPECT_EQ(memo["custom_prompt"], "kept");
  // A transcript that was complete when admitted keeps its settled speakers; they are redone later.
  EXPECT_EQ(memo["speaker_diarization"], settled);
  EXPECT_EQ(memo["diarize"], true);
  // The summary is missing from processing_stages because permission keeps its default of false,
  // although the request names "summary" as its automatic stage.
  EXPECT_EQ(memo["generation"], (Value{{"id", "t1"},
                                       {"kind", "transcribe"},
                                       {"template_id", "meeting"},
                                       {"template_name", "Meeting"},
                                       {"phase", "queued"},
                                       {"needs_asr", true},
                                       {"transcription_requested", true},
                                       {"repair_summary_only_transcription_cancellation", false},
                                       {"log_attempt_id", "a1"},
                                       {"log_operation_id", "o1"},
                                       {"processing_stages", Value::array({"organize"})}}));
  // The inherited attempt id is stored as an explicit null when there is none. The attempt id
  // comes from the snapshot, not from the task id.
  EXPECT_EQ(memo["transcription_stage_intent"], (Value{{"version", 2},
                                                       {"attempt_id", "a1"},
                                                       {"required", true},
                                                       {"state", "pending"},
                                                       {"purpose", "transcription"},
                                                       {"inherited_from_attempt_id", nullptr}}));
  EXPECT_EQ(memo["status"], "queued");
  EXPECT_EQ(memo["step"], "Waiting to transcribe");
  EXPECT_EQ(memo["error"], "");
  EXPECT_TRUE(memo["progress"].is_null());
  EXPECT_TRUE(memo["processing_progress"].is_null());
  // The stored copy carries nothing of one run's plan or model.
  EXPECT_TRUE(at(memo, "/processing_request/snapshot/progress_plan").is_null());
  EXPECT_TRUE(at(memo, "/processing_request/snapshot/model_identity").is_null());
  EXPECT_EQ(at(memo, "/processing_request/mode"), "transcribe");

  // A cloud destination names its own model and keeps no stored request.
  Attempt cloud;
  cloud.interactive_transcribe = true;
  cloud.authorization = {{"model_id", "cloud-1"}, {"language", "en"}};
  cloud.snapshot["cloud_transcription"] = cloud.authorization;
  // The memo starts with a stored request from an earlier run, so the null expected below shows
  // that it is cleared and not just left unwritten.
  Value other = {{"id", "m1"}, {"processing_request", {{"mode", "retry"}}}};
  ASSERT_TRUE(cloud.apply(other));
  EXPECT_EQ(at(other, "/last_transcription_choice/model"), "cloud-1");
  EXPECT_TRUE(other["processing_request"].is_null());
  EXPECT_EQ(other["status"], "queued");
  // This memo was not read as complete and has no speaker result to keep, so its speaker work
  // starts as pending, unlike the settled one above.
  EXPECT_EQ(at(other, "/speaker_diarization/state"), "pending");
}

// "organize" is planned when there is a transcript to make or speaker work to do. "summary" is
// added only when the snapshot wants one and the permission is given, so a row with neither
// condition met ends with an empty array.
TEST(BuildProcessingRequest, ThePlannedStagesFollowTheSpeakerWorkAndTheSummaryPermission) {
  struct Case {
    const char* name;
    bool transcribes, speakers_pending, speaker_only, permission;
    Value snapshot_extra;
    Value stages;
  };
  const Value wants = {{"summary_requested", true}};
  // Paired with the last row, which differs only in auto_summarize: after speaker-only work a
  // manual wish alone plans no summary, even with the permission given.
  const Value manual_only = {{"manual_summary_after_transcript", true}, {"auto_summarize", false}};
  const Case cases[] = {
      {"summary only, not permitted", false, false, false, false, wants, Value::array()},
      {"summary only", false, false, false, true, wants, Value::array({"summary"})},
      {"transcript, not permitted", true, false, false, false, wants, Value::array({"organize"})},
      {"transcript, no summary wanted", true, false, false, true, {{"summary_after_transcript", false}},
       Value::array({"organize"})},
      {"transcript and summary", true, false, false, true, wants, Value::array({"organize", "summary"})},
      {"pending speakers and summary", false, true, false, true, wants, Value::array({"organize", "summary"})},
      {"speakers alone, summary not asked", false, false, true, true, manual_only, Value::array({"organize"})},
      {"speakers alone, summary may follow", false, false, true, true,
       {{"manual_summary_after_transcript", true}, {"auto_summarize", true}}, Value::array({"organize", "summary"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.transcribes = c.transcribes;
    a.speakers_pending = c.speakers_pending;
    a.speaker_only = c.speaker_only;
    a.permission = c.permission;
    a.mode = c.speaker_only ? "diarize" : "generate";
    // Merges the wishes into the default snapshot, so the ids and the template stay in place. The
    // request stays empty, which means the planned stages can only follow the snapshot.
    a.snapshot.update(c.snapshot_extra);
    Value memo = {{"id", "m1"}};
    ASSERT_TRUE(a.apply(memo));
    EXPECT_EQ(at(memo, "/generation/processing_stages"), c.stages);
    // Speaker work decides the text first, then transcription; a summary is what remains. Pending
    // speakers therefore give the speaker text even though their mode is "generate".
    EXPECT_EQ(memo["step"], c.speaker_only || c.speakers_pending ? "Waiting to identify speakers"
                            : c.transcribes                      ? "Waiting to transcribe"
                                                                 : "Waiting to generate summary");
  }
}

}  // namespace
}  // namespace pipeline
