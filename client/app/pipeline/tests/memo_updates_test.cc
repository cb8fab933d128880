#include "pipeline/memo_updates.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "memo_fixture.h"

namespace pipeline {
namespace {

using core::json::Value;

// The parameter picks the light path or the full-record path.
class MemoUpdatesTest : public ::testing::TestWithParam<bool>, public test::MemoFixture {
 protected:
  void SetUp() override { job = make_job("t1", "a1", GetParam()); }
};

TEST_P(MemoUpdatesTest, EachEditWritesItsMembersAndKeepsTheRest) {
  save_owned({{"speaker_diarization", {{"state", "pending"}, {"error", "Helper crashed"}, {"stage", "x"}}}});
  ASSERT_TRUE(mark_speaker_diarization_running(writer(), *job, clock));
  EXPECT_EQ(load()["speaker_diarization"],
            (Value{{"state", "running"}, {"error", "Helper crashed"}, {"stage", "x"}}));

  ASSERT_TRUE(mark_transcript_ready(writer(), *job, clock));
  Value memo = load();
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["progress"], 100);
  EXPECT_EQ(memo["step"], "Transcript ready");
  EXPECT_EQ(memo["generation"]["phase"], "transcript-ready");
  EXPECT_EQ(memo["generation"]["id"], "t1");
  EXPECT_EQ(memo["warning"], "Helper crashed");
  EXPECT_TRUE(memo.contains("processing_request") && memo["processing_request"].is_null());
  EXPECT_EQ(memo["title"], "Standup");

  // The whole object is replaced: the error it had is gone.
  ASSERT_TRUE(cancel_speaker_identification(writer(), *job, clock));
  EXPECT_EQ(load()["speaker_diarization"],
            (Value{{"state", "cancelled"}, {"stage", "identifying_speakers"}, {"updated_at", core::now_rfc3339(clock)}}));
}

TEST_P(MemoUpdatesTest, TranscriptReadyWithoutASpeakerErrorWarnsWithTheEmptyText) {
  save_owned({{"speaker_diarization", {{"state", "complete"}, {"error", 3}}}});
  ASSERT_TRUE(mark_transcript_ready(writer(), *job, clock));
  EXPECT_EQ(load()["warning"], "");
}

TEST_P(MemoUpdatesTest, ClearingAMissingRequestStoresNull) {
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
    memo.update(change);
    save(memo);
    const Value before = load();
    for (auto* op : {&mark_speaker_diarization_running, &cancel_speaker_identification, &clear_processing_request,
                     &mark_transcript_ready}) {
      auto r = op(writer(), *job, clock);
      ASSERT_FALSE(r) << change.dump();
      EXPECT_EQ(r.error().message, "This processing task no longer owns the recording");
    }
    EXPECT_EQ(load(), before) << change.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, MemoUpdatesTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "light" : "full"; });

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
    EXPECT_EQ(memo["generation"], (Value{{"phase", "transcript-ready"}}));
    EXPECT_EQ(memo["auto_processing"], (Value{{"summary", "off"}}));
    if (c.recorder_summary_state.is_null()) EXPECT_FALSE(memo.contains("recorder_summary_state")) << c.memo.dump();
    else EXPECT_EQ(memo["recorder_summary_state"], c.recorder_summary_state) << c.memo.dump();
  }
}

}  // namespace
}  // namespace pipeline
