/*
 * Runs the job's memo edits against a stored memo and checks what they leave behind. Most tests
 * save a memo through the fixture, call an edit with the writer, the job and a manual clock, and
 * load the memo again, so they judge the stored record. An edit succeeds while the memo's
 * generation names the job's task and fails without writing once it does not. The parameterized
 * suite repeats its tests on both storage paths, and a later test compares the two results
 * directly. Two tests work on plain values without the workspace.
 */
#include "pipeline/memo_updates.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "pipeline/request_snapshot.h"
#include "memo_fixture.h"

namespace pipeline {
namespace {

using core::json::Value;

// The parameter picks the light path or the full-record path.
class MemoUpdatesTest : public ::testing::TestWithParam<bool>, public test::MemoFixture {
 protected:
  // Replaces the job that the fixture's constructor made, which allows the light path. With the
  // parameter false, has_integrity_record stays unset and the edits take the full path.
  void SetUp() override { job = make_job("t1", "a1", GetParam()); }
};

TEST_P(MemoUpdatesTest, EachEditWritesItsMembersAndKeepsTheRest) {
  // The extra members are merged into the fixture's memo, so the title and the generation owned by
  // "t1" remain. The error text placed here is the one expected as the memo's warning below.
  save_owned({{"speaker_diarization", {{"state", "failed"}, {"error", "Helper crashed"}, {"stage", "x"}}}});
  ASSERT_TRUE(mark_transcript_ready(writer(), *job, clock));
  Value memo = load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["progress"], 100);
  EXPECT_EQ(memo["step"], "Transcript ready");
  EXPECT_EQ(memo["generation"]["phase"], "transcript-ready");
  EXPECT_EQ(memo["generation"]["id"], "t1");
  EXPECT_EQ(memo["warning"], "Helper crashed");
  // Asking contains first tells a stored null from a member that is missing.
  EXPECT_TRUE(memo.contains("processing_request") && memo["processing_request"].is_null());
  EXPECT_EQ(memo["title"], "Standup");

  // A new state is stamped and drops the failure it replaces.
  clock.advance(std::chrono::seconds(3));
  // The whole object is compared, so a leftover error or the old stage "x" would fail the test as
  // surely as a wrong state.
  ASSERT_TRUE(mark_speaker_diarization_running(writer(), *job, clock));
  EXPECT_EQ(load()["speaker_diarization"],
            (Value{{"state", "running"}, {"stage", "identifying_speakers"}, {"updated_at", core::now_rfc3339(clock)}}));

  // The whole object is replaced: the error it had is gone.
  ASSERT_TRUE(cancel_speaker_identification(writer(), *job, clock));
  EXPECT_EQ(load()["speaker_diarization"],
            (Value{{"state", "cancelled"}, {"stage", "identifying_speakers"}, {"updated_at", core::now_rfc3339(clock)}}));
}

TEST_P(MemoUpdatesTest, TranscriptReadyWithoutASpeakerErrorWarnsWithTheEmptyText) {
  // The error is the number 3, not text. It must be neither copied nor converted, and the warning
  // is still written, as an empty string.
  save_owned({{"speaker_diarization", {{"state", "complete"}, {"error", 3}}}});
  ASSERT_TRUE(mark_transcript_ready(writer(), *job, clock));
  EXPECT_EQ(load()["warning"], "");
}

TEST_P(MemoUpdatesTest, ClearingAMissingRequestStoresNull) {
  // This memo never had a processing_request, yet the edit must leave the member present and null.
  save_owned();
  ASSERT_TRUE(clear_processing_request(writer(), *job, clock));
  Value memo = load();
  ASSERT_TRUE(memo.contains("processing_request"));
  EXPECT_TRUE(memo["processing_request"].is_null());
}

TEST_P(MemoUpdatesTest, EveryEditFailsOnceTheMemoIsDeletedOrOwnedByANewerTask) {
  for (const Value& change : {Value{{"deleted_at", "2026-01-01T00:00:00+00:00"}},
                              Value{{"generation", {{"id", "t2"}}}}}) {
    save_owned({{"speaker_diarization", {{"state", "pending"}}}});
    Value memo = load();
    // This update does not merge nested objects, unlike the one in save_owned: generation becomes
    // just {"id":"t2"} and loses its log_attempt_id.
    memo.update(change);
    save(memo);
    const Value before = load();
    // The edits can share one list of function pointers because they have the same signature. An
    // edit that takes more arguments has to be tested on its own.
    for (auto* op : {&mark_speaker_diarization_running, &cancel_speaker_identification, &clear_processing_request,
                     &mark_transcript_ready}) {
      auto r = op(writer(), *job, clock);
      ASSERT_FALSE(r) << change.dump();
      EXPECT_EQ(r.error().message, "This processing task no longer owns the recording");
    }
    // Comparing the whole memo shows that the four refused edits changed nothing, not even a
    // timestamp.
    EXPECT_EQ(load(), before) << change.dump();
  }
}

TEST_P(MemoUpdatesTest, TheWaitingAndFinishingEditsSettleTheTranscript) {
  // The steps up to the next save_owned build on one stored memo, so their order matters: each
  // edit starts from what the one before it left.
  save_owned({{"merged", true},
              {"recorder_reconstruction_intent", {{"enabled", true}}},
              {"speaker_diarization", {{"state", "waiting-model"}}}});
  ASSERT_TRUE(hold_for_reconstruction(writer(), *job, clock));
  Value memo = load();
  EXPECT_EQ(memo["status"], "waiting_speakers");
  EXPECT_EQ(memo["step"], "Combined · speaker identification needs attention");
  // The stage is derived from the speaker state: "waiting-model" in speaker_diarization becomes
  // "waiting_for_model" here, with underscores.
  EXPECT_EQ(memo["recorder_reconstruction"]["speaker_stage"], "waiting_for_model");
  EXPECT_EQ(memo["recorder_summary_state"], "held_for_reconstruction");
  // Settled speakers change only the reconstruction's speaker stage.
  ASSERT_TRUE(mark_reconstruction_speakers_complete(writer(), *job, clock));
  Value settled = load();
  EXPECT_EQ(settled["recorder_reconstruction"]["speaker_stage"], "complete");
  // Puts back the one member that should have changed and removes the timestamps from both sides.
  // Whatever still differs afterwards is a change the edit should not have made.
  settled["recorder_reconstruction"]["speaker_stage"] = "waiting_for_model";
  settled.erase("updated_at");
  memo.erase("updated_at");
  EXPECT_EQ(settled, memo);

  // Marking speakers that are already complete succeeds again and leaves the status waiting.
  ASSERT_TRUE(mark_reconstruction_speakers_complete(writer(), *job, clock));
  memo = load();
  EXPECT_EQ(memo["recorder_reconstruction"]["speaker_stage"], "complete");
  EXPECT_EQ(memo["status"], "waiting_speakers");

  // The memo was saved without segments, so the fingerprint checked below has to come from this
  // argument.
  const Value segments = Value::array({{{"id", 0}, {"text", "hi"}}});
  // Both flags are true here, on a merged memo with a reconstruction. The later call passes false
  // for both on a fresh memo, and there the status is "ready" and the summary state is untouched.
  ASSERT_TRUE(defer_speakers_for_model(writer(), *job, segments, true, true, clock));
  memo = load();
  EXPECT_EQ(memo["speaker_diarization"]["state"], "waiting-model");
  EXPECT_EQ(memo["speaker_diarization"]["resume_when_ready"], true);
  EXPECT_EQ(memo["speaker_diarization"]["source_fingerprint"], segments_fingerprint(segments));
  EXPECT_EQ(memo["status"], "waiting_speakers");  // a reconstruction waits with its speakers
  EXPECT_EQ(memo["step"], "Transcript ready · speaker models preparing");
  EXPECT_EQ(memo["auto_processing"]["summary"], "waiting-cloud-authorization");

  // Starts over with a new memo that has neither the merged flag nor a reconstruction intent.
  save_owned({{"auto_processing", {{"summary", "pending"}}}, {"processing_request", {{"mode", "x"}}}});
  ASSERT_TRUE(defer_speakers_for_model(writer(), *job, segments, false, false, clock));
  memo = load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["auto_processing"]["summary"], "pending");  // no summary wanted: left alone

  ASSERT_TRUE(defer_summary_for_authorization(writer(), *job, clock));
  memo = load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["progress"], 100);
  EXPECT_EQ(memo["generation"]["phase"], "transcript-ready");
  EXPECT_EQ(memo["auto_processing"]["summary"], "waiting-cloud-authorization");
  EXPECT_TRUE(memo["processing_request"].is_null());
  EXPECT_EQ(memo["warning"], "Transcript saved. Authorize this cloud summary destination or generate a summary explicitly.");

  // The revision and the segments are stored in the memo because the deferred request records
  // both: source_revision must be 4 and source_fingerprint must match these segments.
  save_owned({{"revision", 4}, {"segments", segments}});
  ASSERT_TRUE(defer_summary_for_model(writer(), *job, Value{{"task_id", "t1"}, {"progress_plan", {{"x", 1}}}}, clock));
  memo = load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["auto_processing"]["summary"], "waiting-model");
  EXPECT_EQ(memo["warning"], "Transcript saved. Summary is waiting for the selected AI model.");
  EXPECT_EQ(memo["processing_request"]["mode"], "generate");
  EXPECT_EQ(memo["processing_request"]["source_revision"], 4);
  EXPECT_EQ(memo["processing_request"]["source_fingerprint"], segments_fingerprint(segments));
  // The snapshot was passed in with a progress_plan of {"x":1}, and that plan must not survive in
  // the stored request.
  EXPECT_TRUE(memo["processing_request"]["snapshot"]["progress_plan"].is_null());
}

TEST_P(MemoUpdatesTest, ASpeakerOnlyJobFinishesWithItsWarning) {
  // One finish of a speaker-only job: the members the memo starts with, the warning handed to the
  // edit, and the two recorder states expected afterwards.
  struct Case {
    Value extra;
    std::optional<std::string> warning;
    Value transcription_state;  // null: absent
    Value summary_state;
  };
  // The first memo has a recorder id and complete speakers: its transcription state becomes
  // "completed" and its failed summary state is emptied. The second has no recorder id and failed
  // speakers: it gains no transcription state and keeps "failed".
  const std::vector<Case> cases = {
      {{{"recorder_device_id", "d1"}, {"speaker_diarization", {{"state", "complete"}}}, {"recorder_summary_state", "failed"}},
       std::nullopt, "completed", ""},
      {{{"speaker_diarization", {{"state", "failed"}}}, {"recorder_summary_state", "failed"}}, "Helper crashed", nullptr,
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    save_owned(c.extra);
    ASSERT_TRUE(finish_speaker_only_job(writer(), *job, c.warning, clock));
    Value memo = load();
    EXPECT_EQ(memo["status"], "ready");
    EXPECT_EQ(memo["step"], "Transcript ready");
    EXPECT_EQ(memo["error"], "");
    // No warning is stored as an empty string, so a warning from an earlier run cannot remain.
    EXPECT_EQ(memo["warning"], c.warning.value_or(""));
    EXPECT_TRUE(memo.contains("processing_request") && memo["processing_request"].is_null());
    // The lookup falls back to null, which lets an absent member match the null in the case.
    EXPECT_EQ(memo.value("recorder_transcription_state", Value()), c.transcription_state);
    EXPECT_EQ(memo["recorder_summary_state"], c.summary_state);
  }
  // Nothing is written once another task owns the memo.
  save_owned({{"generation", {{"id", "t2"}}}});
  // Taken after the owner changed to "t2", so the comparison at the end covers the four refused
  // edits together.
  const Value before = load();
  EXPECT_FALSE(finish_speaker_only_job(writer(), *job, std::nullopt, clock));
  EXPECT_FALSE(defer_summary_for_authorization(writer(), *job, clock));
  EXPECT_FALSE(hold_for_reconstruction(writer(), *job, clock));
  EXPECT_FALSE(mark_reconstruction_speakers_complete(writer(), *job, clock));
  EXPECT_EQ(load(), before);
}

// Bool() yields false and true, so each test in the suite runs once per path, and the suffix
// "light" or "full" shows which one failed.
INSTANTIATE_TEST_SUITE_P(Paths, MemoUpdatesTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "light" : "full"; });

// Works on a memo value in place, without ownership check or storage. A recorder import is
// recognised by a text recorder_source_identity or recorder_device_id. The number 7 as a device id
// does not count, so that memo keeps "pending".
TEST(MarkTranscriptReadySummaryOff, RecorderSummaryStateOnlyForRecorderImports) {
  struct Case {
    Value memo;
    Value recorder_summary_state;  // null: absent
  };
  const Case cases[] = {
      {Value::object(), nullptr},
      {{{"recorder_source_identity", "sid"}}, "off"},
      {{{"recorder_device_id", "dev-1"}, {"recorder_summary_state", "pending"}}, "off"},
      {{{"recorder_device_id", 7}, {"recorder_summary_state", "pending"}}, "pending"},
  };
  for (const Case& c : cases) {
    Value memo = c.memo;
    mark_transcript_ready_summary_off(memo);
    EXPECT_EQ(memo["status"], "ready");
    EXPECT_EQ(memo["progress"], 100);
    EXPECT_EQ(memo["step"], "Transcript ready");
    // None of the cases has a generation or auto_processing to begin with, so the function must
    // create both objects, with exactly these members.
    EXPECT_EQ(memo["generation"], (Value{{"phase", "transcript-ready"}}));
    EXPECT_EQ(memo["auto_processing"], (Value{{"summary", "off"}}));
    if (c.recorder_summary_state.is_null()) EXPECT_FALSE(memo.contains("recorder_summary_state")) << c.memo.dump();
    else EXPECT_EQ(memo["recorder_summary_state"], c.recorder_summary_state) << c.memo.dump();
  }
}

TEST(SpeakerDiarizationWithState, StampsTheStateAndKeepsAnErrorOnlyWhenFailed) {
  core::ManualClock clock;
  clock.advance(std::chrono::hours(5));
  const std::string now = core::now_rfc3339(clock);
  // The two members every new state receives, whatever the previous object held for them.
  const Value stamped{{"stage", "identifying_speakers"}, {"updated_at", now}};
  const Value previous{{"state", "failed"},
                       {"stage", "old"},
                       {"updated_at", "2020-01-01T00:00:00+00:00"},
                       {"error", "Helper crashed"},
                       {"attempt_count", 2}};
  struct Case {
    const char* name;
    Value memo;
    const char* state;
    Value expected;
  };
  // Builds an expected object in layers, where later ones win: the base, then the stamp, then the
  // extra members. From previous with state "failed" this gives the new stage and time but keeps
  // the error and attempt_count 2.
  const auto with = [&](Value base, Value extra) {
    base.update(stamped, true);
    base.update(extra, true);
    return base;
  };
  // A missing speaker_diarization and one that is a plain string are treated alike: the result
  // starts from an empty object.
  const std::vector<Case> cases = {
      {"absent", Value{{"id", "m"}}, "running", with(Value::object(), {{"state", "running"}})},
      {"not an object", Value{{"speaker_diarization", "pending"}}, "waiting-model",
       with(Value::object(), {{"state", "waiting-model"}})},
      {"failed keeps the error", Value{{"speaker_diarization", previous}}, "failed", with(previous, {{"state", "failed"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speaker_diarization_with_state(c.memo, c.state, clock), c.expected);
  }
  for (const char* state : {"pending", "running", "complete", "cancelled", "waiting-model", "not_applicable"}) {
    SCOPED_TRACE(state);
    Value expected = with(previous, {{"state", state}});
    // Leaving the failed state removes the error and nothing else, so attempt_count must still be
    // there.
    expected.erase("error");
    EXPECT_EQ(speaker_diarization_with_state(Value{{"speaker_diarization", previous}}, state, clock), expected);
  }
}

// The light form stores only the changed members, yet the named updates that allow it read every
// member they decide on: the memo they leave is the one the full form leaves. (A merged memo
// always takes the full form.)
class LightFormTest : public ::testing::Test, public test::MemoFixture {};

TEST_F(LightFormTest, NamedUpdatesWriteTheSameMemoInEitherForm) {
  const Value segments = Value::array({{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "hello"}}});
  const Value memo_extra{{"recorder_source_identity", "rec-src-1"},
                         {"recorder_summary_state", "failed"},
                         {"speaker_diarization", {{"state", "complete"}}},
                         {"auto_processing", {{"summary", "waiting-transcript"}}}};
  struct Case {
    const char* name;
    std::function<core::Status(ProcessingJob&)> update;
    // Also decides what the journal is expected to hold: where this is false, even a job that
    // allows the light form journals the whole memo, title included.
    bool light;  // the light form is taken when allowed (a stored request needs the full one)
  };
  const std::vector<Case> cases = {
      {"speakers wait for their models",
       [&](ProcessingJob& j) { return defer_speakers_for_model(writer(), j, segments, true, false, clock); }, true},
      {"a speaker-only job finishes",
       [&](ProcessingJob& j) { return finish_speaker_only_job(writer(), j, std::nullopt, clock); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by the flag: element 1 holds the light run and element 0 the full run.
    Value stored[2];
    Value journalled[2];
    for (const bool light : {true, false}) {
      // The memo is saved afresh for each run, since the previous run has already changed it.
      save_owned(memo_extra);
      auto j = make_job("t1", "a1", light);
      // The flag is captured by value and the arrays by reference, so each job records into its
      // own slot.
      j->journal = [&, light](const Value& m) { journalled[light] = m; };
      ASSERT_TRUE(c.update(*j));
      stored[light] = load();
    }
    // Timestamps can be compared too, because the clock is not advanced between the two runs.
    EXPECT_EQ(stored[true], stored[false]);
    // The light form journals the meta fields it read, the full form the whole memo.
    EXPECT_EQ(journalled[true].contains("title"), !c.light);
    EXPECT_TRUE(journalled[false].contains("title"));
  }
  // What the speaker-only finish decided on.
  save_owned(memo_extra);
  // Equal results could still be equally wrong, so the values themselves are checked here:
  // "completed", and a summary state of "failed" that is emptied.
  auto j = make_job("t1", "a1", true);
  ASSERT_TRUE(finish_speaker_only_job(writer(), *j, std::nullopt, clock));
  EXPECT_EQ(load()["recorder_transcription_state"], "completed");
  EXPECT_EQ(load()["recorder_summary_state"], "");
}

}  // namespace
}  // namespace pipeline
