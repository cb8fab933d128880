/*
 * Tests the memo changes made around a processing attempt: starting, being interrupted, finishing
 * transcription and ending without a summary. The fixture tests save a memo, call one function,
 * then load the memo again to compare what was stored. The plain tests further down call helpers
 * that work on JSON values alone and need no database.
 */
#include "pipeline/attempt_bookkeeping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/journal.h"
#include "fake_job_host.h"

namespace pipeline {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

class AttemptBookkeepingTest : public ::testing::Test, public test::MemoFixture {
 protected:
  // The host is built over the fixture's MemoFixture base, which is complete by then because bases
  // are constructed before members.
  AttemptBookkeepingTest() : host_(*this) {}
  test::FakeJobHost host_;
};

TEST_F(AttemptBookkeepingTest, SpeakerStageIsGivenUpOnlyAfterTheSecondInterruption) {
  // With a stored count of 1 the stage keeps waiting and may resume; with 2 it becomes "failed",
  // loses its resume flag and gets an error text.
  for (int count : {1, 2}) {
    save_owned({{"status", "ready"}, {"asr_complete", true},
                {"speaker_diarization", {{"state", "waiting-model"}, {"resume_when_ready", true}, {"attempt_count", count}}}});
    bool gave_up = false;
    auto memo = mark_speaker_stage_interrupted(writer(), test::kMemoId, gave_up, clock);
    ASSERT_TRUE(memo) << memo.error().message;
    // The loaded memo needs a name of its own, because sd below is a reference into it.
    const Value stored = load();
    const Value& sd = stored["speaker_diarization"];
    EXPECT_EQ(gave_up, count == 2);
    EXPECT_EQ(sd["state"], count == 2 ? "failed" : "waiting-model");
    EXPECT_EQ(sd["resume_when_ready"], count != 2);
    if (count == 2) {
      EXPECT_EQ(sd["error"], kSpeakerInterruptedTwice);
    }
  }
}

TEST_F(AttemptBookkeepingTest, MemosInTheTrashAreNeverResurrected) {
  save_owned({{"deleted_at", "2026-01-01T00:00:00+00:00"}});
  const Value before = load();
  bool gave_up = false;
  auto a = mark_speaker_stage_interrupted(writer(), test::kMemoId, gave_up, clock);
  // The edit passed in would add a processing request, so the comparison at the end also shows
  // that it left no trace.
  auto b = start_new_attempt(writer(), test::kMemoId, Value::object(),
                             [](Value& m, const Value&) { m["processing_request"] = {{"mode", "generate"}}; }, clock);
  for (const auto* r : {&a, &b}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, kTrashPreserved);
  }
  EXPECT_EQ(load(), before);
}

TEST_F(AttemptBookkeepingTest, TranscriptionSuccessMarksOnlyAMatchingIntentOfAKnownVersion) {
  // Both versions end with a success record for a1, itself written as version 1. Only the version
  // 1 intent turns "complete"; one of version 3 stays "pending".
  for (int version : {1, 3}) {
    save_owned({{"transcription_stage_intent", {{"version", version}, {"attempt_id", "a1"}, {"required", true},
                                                {"state", "pending"}}}});
    ASSERT_TRUE(record_transcription_stage_success(host_, *job));
    Value memo = load();
    EXPECT_EQ(memo["transcription_stage_success"], (Value{{"attempt_id", "a1"}, {"version", 1}}));
    EXPECT_EQ(memo["transcription_stage_intent"]["state"], version == 1 ? "complete" : "pending");
  }
}

TEST_F(AttemptBookkeepingTest, WithoutAttemptTheMemoIsUntouchedButTheSampleIsAdded) {
  save_owned();
  const Value before = load();
  auto j = make_job("t1", "");
  j->request["batch_model"] = "small-q5_1";
  processing_progress::ProgressPlan plan;
  plan.audio_seconds = 120;
  plan.units = {{"organize", "asr", 10}};
  j->initial_plan.set(plan);
  // The start is set before the clock moves 4 seconds, which gives the 4000 active milliseconds
  // expected below. The 120 audio seconds come from the plan.
  j->transcription_started.set(clock.mono_now());
  clock.advance(4s);
  j->request["attempt_id"] = nullptr;
  ASSERT_TRUE(record_transcription_stage_success(host_, *j));
  EXPECT_EQ(load(), before);
  // No text attempt id: no sample context, so no sample either; with one, the sample is added.
  EXPECT_TRUE(host_.samples.empty());
  // An empty string is still text, so unlike null it yields a sample, but it names no attempt and
  // the memo stays as it was.
  j->request["attempt_id"] = "";
  ASSERT_TRUE(record_transcription_stage_success(host_, *j));
  EXPECT_EQ(load(), before);
  ASSERT_EQ(host_.samples.size(), 1u);
  EXPECT_EQ(host_.samples[0].active_ms, 4000u);
  EXPECT_EQ(host_.samples[0].audio_seconds, 120.0);
  EXPECT_EQ(host_.progress.back().phase, "asr");
}

TEST_F(AttemptBookkeepingTest, FinishWithoutSummarySkipsTheSpanAndSettlesTheMemo) {
  save_owned();
  // Must be in place before the call, or the stage_end event would not be captured.
  runtime_journal::ScopedCapture capture;
  auto finished = finish_without_summary(host_, *job, load(), true);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  Value memo = load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["auto_processing"]["summary"], "off");
  auto ends = capture.sink().events_named("stage_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields["stage"], "summary");
  EXPECT_EQ(ends[0].fields["outcome"], "skipped");
  EXPECT_EQ(ends[0].fields["reason_code"], "summary_disabled");

  // The memo is saved afresh, as the first call settled it. Another mode, or a permitted summary,
  // must each give false, which is a successful result and not an error, and leave the memo
  // unchanged.
  save_owned();
  const Value before = load();
  job->mode = "mindmap";
  EXPECT_FALSE(*finish_without_summary(host_, *job, before, true));
  job->mode = "generate";
  host_.summary_permitted = true;
  EXPECT_FALSE(*finish_without_summary(host_, *job, before, true));
  EXPECT_EQ(load(), before);
}

TEST(MemoDuration, OnlyAPositiveFiniteChange) {
  Value memo{{"duration", 60}};
  // The last value, 60.0, equals the stored integer 60, so a different number type alone is no
  // change.
  for (double d : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan(""), 60.0})
    EXPECT_FALSE(set_memo_duration(memo, d)) << d;
  EXPECT_EQ(memo["duration"], 60);
  EXPECT_TRUE(set_memo_duration(memo, 60.5));
  EXPECT_EQ(memo["duration"], 60.5);
}

TEST(SegmentSpeakers, ComparesIdAndSpeakerPairs) {
  const Value a = {{{"id", 1}, {"speaker", "SPEAKER_00"}, {"text", "x"}}, {{"id", 2}}};
  EXPECT_FALSE(segment_speakers_changed(a, a));
  // Only the text differs, and text is not compared.
  EXPECT_FALSE(segment_speakers_changed(a, Value{{{"id", 1}, {"speaker", "SPEAKER_00"}, {"text", "y"}}, {{"id", 2}}}));
  // Segment 2 has no speaker, yet dropping it counts as a change.
  EXPECT_TRUE(segment_speakers_changed(a, Value{{{"id", 1}, {"speaker", "SPEAKER_00"}}}));
  EXPECT_TRUE(segment_speakers_changed(a, Value{{{"id", 1}, {"speaker", "SPEAKER_01"}}, {{"id", 2}}}));
}

TEST(TranscriptionCancellationRepair, OnlyForTheUnchangedSourceOfTheRequest) {
  const Value segments = {{{"id", 1}, {"speaker_attribution", {{"state", "assigned"}}}}};
  const Value memo{{"asr_complete", true}, {"revision", 4}, {"segments", segments},
                   {"auto_processing", {{"transcription", "cancelled"}}}, {"recorder_transcription_state", "cancelled"},
                   {"generation", {{"needs_asr", false}, {"repair_summary_only_transcription_cancellation", true}}}};
  const Value request{{"repair_summary_only_transcription_cancellation", true}, {"source_complete", true},
                      {"source_revision", 4}, {"source_segments", segments}};
  // The predicate sees only the memo, two flags and the mode; another mode or a true first flag
  // turns the repair down.
  EXPECT_TRUE(repairs_transcription_cancellation(memo, false, false, "generate"));
  EXPECT_FALSE(repairs_transcription_cancellation(memo, false, false, "mindmap"));
  EXPECT_FALSE(repairs_transcription_cancellation(memo, true, false, "generate"));

  Value repaired = memo;
  repair_transcription_cancellation(repaired, request);
  EXPECT_EQ(repaired["auto_processing"]["transcription"], "complete");
  EXPECT_EQ(repaired["recorder_transcription_state"], "completed");

  Value newer = memo;
  // The request was made for revision 4, so at revision 5 the repair must leave both cancelled
  // states alone. It checks this itself, without the predicate being called first.
  newer["revision"] = 5;
  repair_transcription_cancellation(newer, request);
  EXPECT_EQ(newer["auto_processing"]["transcription"], "cancelled");
  EXPECT_EQ(newer["recorder_transcription_state"], "cancelled");
}

TEST(CloudFilePreauthorization, ConnectionModeRoleAndLiveTranscript) {
  const Value ok{{"mode", "cloud"}, {"role", "transcription_file"}, {"auto_authorized", true}};
  using R = core::Result<std::optional<Value>>;
  EXPECT_TRUE(cloud_file_transcription_preauthorized(R(ok), Value::object(), false));
  // A failed connection lookup is not the same as having no connection: with the last argument
  // true the error is let through, while the empty result below is refused.
  EXPECT_TRUE(cloud_file_transcription_preauthorized(R(core::fail("keychain locked")), Value::object(), true));
  EXPECT_FALSE(cloud_file_transcription_preauthorized(R(std::nullopt), Value::object(), true));
  // A cloud live transcript blocks the otherwise accepted connection until the memo is marked
  // asr_complete.
  const Value live{{"recording", {{"live_transcript", {{"cloud", Value::object()}}}}}};
  EXPECT_FALSE(cloud_file_transcription_preauthorized(R(ok), live, false));
  Value done = live;
  done["asr_complete"] = true;
  EXPECT_TRUE(cloud_file_transcription_preauthorized(R(ok), done, false));
}

}  // namespace
}  // namespace pipeline
