// The speaker stage's commit against a real workspace: what is stored when the memo is unchanged,
// what is refused when the user edited it meanwhile, and what is kept of vanishing labels.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "pipeline/json_lookup.h"
#include "core/time.h"
#include "processing/speaker_commit.h"
#include "processing/tests/workspace_support.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace speaker_commit_test {

namespace {

using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kMemo = "5c2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
// The fixture puts this id both in the job's request and in the memo's "generation", and a commit
// goes through only while the two agree. The test with "task-8" breaks exactly this match.
constexpr const char* kTask = "task-7";
// Compared as plain text, so it need not look like a real digest. The fixture's memo records no
// audio hash of its own, which leaves room for the commit to fill it in.
constexpr const char* kHash = "aa11";

Value turn(const char* speaker, double start, double end) {
  return Value{{"speaker", speaker}, {"start", start}, {"end", end}};
}

// The speaker count is 2 whatever the turns hold, so a result with turns of A alone still says 2.
// Assertions on the count therefore show that it was carried over from the result, not counted
// from the turns.
Value diarization(Value turns) {
  return Value{{"descriptor", {{"engine", "e1"}}}, {"turns", std::move(turns)}, {"speaker_count", 2}, {"model", "m1"}};
}

// Each test starts with a stored memo, an equal snapshot and a result that adds speaker B. A test
// that changes memo_ must save it and refresh in_.snapshot as well, or the commit sees an edit
// made meanwhile; leaving the two different on purpose is how the refusal test simulates the user.
class SpeakerCommitTest : public ::testing::Test {
 protected:
  SpeakerCommitTest() {
    auto opened = workspace::Workspace::open(dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      // ADD_FAILURE does not stop a constructor, and going on would dereference the empty ws_.
      // Aborting ends the whole test program, not just this test.
      std::abort();
    }
    ws_.emplace(std::move(*opened));
    job_.memo_id = kMemo;
    job_.mode = "diarize";
    // A null speaker count means that the user fixed none. The history test sets it to 2 later,
    // which changes which labels are kept.
    job_.request = Value{{"task_id", kTask}, {"speaker_count", nullptr}};
    // Both segments belong to A, and the warning has the same text as the speaker error, so that a
    // successful commit has a warning it may clear. Revision 4 is the base for the expected
    // numbers: 5 after a visible change, 4 without one.
    memo_ = Value{{"id", kMemo},
                  {"status", "diarizing"},
                  {"revision", 4},
                  {"generation", {{"id", kTask}}},
                  {"segments",
                   Value::array({{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "hello"}, {"speaker", "A"}},
                                 {{"id", 1}, {"start", 1.0}, {"end", 2.0}, {"text", "there"}, {"speaker", "A"}}})},
                  {"speaker_names", {{"A", "Ana"}}},
                  {"speaker_diarization", {{"state", "running"}, {"error", "old failure"}}},
                  {"warning", "old failure"},
                  {"provenance", {{"asr", {{"profile", "local"}}}}}};
    save(memo_);

    // A's earlier turns, 0 to 2 seconds. The new result below repeats them exactly, which is what
    // makes label A count as reproduced.
    const Value previous = diarization(Value::array({turn("A", 0, 2)}));
    in_.snapshot = memo_;
    in_.expected_sha256 = kHash;
    in_.previous_diarization = previous;
    // The same speaker A again, and a new speaker B.
    in_.diarization = diarization(Value::array({turn("A", 0, 2), turn("B", 2, 3)}));
    in_.segments = memo_["segments"];
    // in_.segments is a copy, so the stored memo keeps A here. This one label is the visible
    // difference between the memo and the result.
    in_.segments[1]["speaker"] = "B";
    in_.transcript_spans = Value::array({{{"id", 0}}});
    in_.transcript_timing = Value{{"contract", "transcript-timing-v1"}};
    in_.matches = Value::array({{{"localSpeaker", "B"}, {"speakerId", "p-9"}, {"label", "Speaker 2"},
                                 {"displayName", "Ben"}, {"status", "matched"}}});
  }

  void save(const Value& memo) { processing_test::save_memo(ws_->writer(), memo); }
  Value load() { return processing_test::load_memo(ws_->writer(), kMemo); }
  // Returns the memo as committed, also when edits refused the result: that is a success whose
  // speaker state is "failed". An error comes back when the task no longer owns the memo.
  core::Result<Value> commit() { return processing::commit_speaker_attribution(ws_->writer(), job_, in_, clock_); }

  // Declared before ws_ so that it is destroyed after it: the directory outlives the workspace
  // opened in it.
  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  // Stands still until a test advances it, so time stamps can be compared exactly.
  core::ManualClock clock_;
  pipeline::ProcessingJob job_;
  Value memo_;
  processing::SpeakerCommitInput in_;
};

TEST_F(SpeakerCommitTest, AnUnchangedMemoTakesTheSpeakers) {
  auto committed = commit();
  ASSERT_TRUE(committed) << committed.error().message;
  const Value memo = load();
  EXPECT_EQ(memo, *committed);
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "complete");
  EXPECT_EQ(at(memo, "/speaker_diarization/speaker_count"), 2);
  EXPECT_EQ(at(memo, "/speaker_diarization/model"), "m1");
  EXPECT_EQ(at(memo, "/speaker_diarization/resume_when_ready"), false);
  EXPECT_EQ(at(memo, "/segments/1/speaker"), "B");
  EXPECT_EQ(at(memo, "/speaker_names/A"), "Ana");
  // The name comes from the match's "displayName", not from its "label", which is "Speaker 2".
  EXPECT_EQ(at(memo, "/speaker_names/B"), "Ben");
  EXPECT_EQ(at(memo, "/speaker_identities/B/speaker_id"), "p-9");
  EXPECT_EQ(at(memo, "/speaker_identities/B/speakerId"), "p-9");
  // A memo without a recorded audio hash receives the one the result was made from.
  EXPECT_EQ(at(memo, "/provenance/asr/normalized_sha256"), kHash);
  EXPECT_EQ(at(memo, "/provenance/speaker_diarization"), in_.diarization);
  EXPECT_EQ(at(memo, "/transcript_spans"), in_.transcript_spans);
  // The visible transcript changed: a new revision, whose speakers are now settled.
  EXPECT_EQ(at(memo, "/revision"), 5);
  EXPECT_EQ(at(memo, "/diarization_revision"), 5);
  // The warning repeated the earlier speaker error.
  EXPECT_EQ(at(memo, "/warning"), "");
  EXPECT_EQ(at(memo, "/processing_request/source_revision"), 5);
  // A reproduced label keeps its name without a history entry.
  EXPECT_TRUE(at(memo, "/speaker_attribution_history").is_null());
}

// Segments, spans and names all equal what is stored, so the speaker state is completed while the
// revision stays at 4. The diarization revision still moves to the current one, marking those
// speakers as settled.
TEST_F(SpeakerCommitTest, AResultThatChangesNothingVisibleKeepsTheRevision) {
  in_.segments = memo_["segments"];
  in_.diarization = diarization(Value::array({turn("A", 0, 2)}));
  in_.matches = Value::array();
  in_.transcript_spans = Value::array();
  memo_["transcript_spans"] = Value::array();
  // Differs from the stored speaker error "old failure", so the commit must leave it in place.
  memo_["warning"] = "another warning";
  save(memo_);
  in_.snapshot = memo_;
  ASSERT_TRUE(commit());
  const Value memo = load();
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "complete");
  EXPECT_EQ(at(memo, "/revision"), 4);
  EXPECT_EQ(at(memo, "/diarization_revision"), 4);
  EXPECT_EQ(at(memo, "/warning"), "another warning");
}

TEST_F(SpeakerCommitTest, EditsDuringTheStageRefuseTheResult) {
  // `edit` changes only the stored memo, as a user would during the stage, while the snapshot
  // keeps the earlier state. By default a case expects the result to be refused.
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    bool waived = false;
    bool refused = true;
  };
  const std::vector<Case> cases = {
      {"renamed speaker", [](Value& m) { m["speaker_names"]["A"] = "Anna"; }},
      {"edited text", [](Value& m) { m["segments"][0]["text"] = "hullo"; }},
      {"moved segment", [](Value& m) { m["segments"][1]["end"] = 2.5; }},
      {"revision", [](Value& m) { m["revision"] = 5; }},
      {"identity", [](Value& m) { m["speaker_identities"] = {{"A", {{"source", "manual-association"}}}}; }},
      {"other audio", [](Value& m) { m["provenance"]["asr"]["normalized_sha256"] = "bb22"; }},
      {"other audio, waived", [](Value& m) { m["provenance"]["asr"]["normalized_sha256"] = "bb22"; }, true, false},
      {"speaker of a segment", [](Value& m) { m["segments"][0]["speaker"] = "C"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the fixture's memo each time, so neither the edits nor the outcome of one case
    // reach the next.
    Value edited = memo_;
    c.edit(edited);
    // The snapshot carries the same audio hash when only the stored one moved.
    in_.snapshot = memo_;
    // Here snapshot and stored memo agree on "bb22", and only the expected "aa11" differs. That
    // remaining mismatch is the one the waiver lets pass.
    if (c.waived) in_.snapshot["provenance"]["asr"]["normalized_sha256"] = "bb22";
    in_.waive_sha256 = c.waived;
    save(edited);
    auto committed = commit();
    ASSERT_TRUE(committed) << committed.error().message;
    const Value memo = load();
    if (!c.refused) {
      EXPECT_EQ(at(memo, "/speaker_diarization/state"), "complete");
      if (c.waived) {
        // A hash already recorded is kept; "aa11" is filled in only where the memo had none.
        EXPECT_EQ(at(memo, "/provenance/asr/normalized_sha256"), "bb22");
      }
      continue;
    }
    EXPECT_EQ(at(memo, "/speaker_diarization/state"), "failed");
    EXPECT_EQ(at(memo, "/speaker_diarization/error"), processing::kSpeakerAssociationChanged);
    EXPECT_EQ(at(memo, "/speaker_diarization/resume_when_ready"), false);
    // Everything else is as the user left it.
    Value rest = memo;
    rest.erase("speaker_diarization");
    // The refusal stamps the memo, and the edited copy never had this field, so it is removed from
    // one side only. The revision stays in the comparison: a refusal must not raise it.
    rest.erase("updated_at");
    Value expected = edited;
    expected.erase("speaker_diarization");
    EXPECT_EQ(rest, expected);
  }
}

TEST_F(SpeakerCommitTest, NamesOfVanishingLabelsAreKeptInTheHistory) {
  // The new run splits the turns differently: A has no counterpart.
  in_.diarization = diarization(Value::array({turn("A", 0, 1), turn("B", 1, 3)}));
  // An override is stored apart from the speaker name, so the history entry has to carry both
  // "Ana" and "Ana M.".
  memo_["speaker_name_overrides"] = {{"A", "Ana M."}};
  save(memo_);
  in_.snapshot = memo_;
  ASSERT_TRUE(commit());
  Value memo = load();
  ASSERT_TRUE(at(memo, "/speaker_attribution_history").is_array());
  ASSERT_EQ(memo["speaker_attribution_history"].size(), 1u);
  const Value& entry = memo["speaker_attribution_history"][0];
  // The revision the names belonged to, before this commit raised it.
  EXPECT_EQ(at(entry, "/source_revision"), 4);
  ASSERT_EQ(at(entry, "/groups").size(), 1u);
  EXPECT_EQ(at(entry, "/groups/0/local_speaker"), "A");
  EXPECT_EQ(at(entry, "/groups/0/name"), "Ana");
  EXPECT_EQ(at(entry, "/groups/0/override"), "Ana M.");
  EXPECT_TRUE(at(entry, "/groups/0/identity").is_null());
  // These are the turns of the previous run, 0 to 2 seconds, not the new 0 to 1. Label A does
  // occur in the new result, but with other turns it is not the same group, so its name goes into
  // the history.
  EXPECT_EQ(at(entry, "/groups/0/acoustic_group"), Value::array({turn("A", 0, 2)}));

  // A fixed speaker count keeps every named label, reproduced or not; the list only grows.
  job_.request["speaker_count"] = 2;
  // Old and new turns are now equal, which with no fixed count would add no entry, as in the first
  // test. The second entry thus comes from the fixed count alone.
  in_.diarization = diarization(Value::array({turn("A", 0, 2)}));
  in_.previous_diarization = diarization(Value::array({turn("A", 0, 2)}));
  // The first commit changed the stored memo, so the snapshot has to be the reloaded one; the old
  // snapshot would be refused as edited.
  in_.snapshot = memo;
  in_.segments = memo["segments"];
  in_.transcript_spans = memo["transcript_spans"];
  ASSERT_TRUE(commit());
  memo = load();
  ASSERT_TRUE(at(memo, "/speaker_attribution_history").is_array());
  ASSERT_EQ(memo["speaker_attribution_history"].size(), 2u);
  EXPECT_GE(at(memo, "/speaker_attribution_history/1/groups").size(), 1u);
}

TEST_F(SpeakerCommitTest, AnotherTaskOrADeletedMemoIsLeftAlone) {
  for (const Value& change : {Value{{"generation", {{"id", "task-8"}}}}, Value{{"deleted_at", "2024-01-01T00:00:00Z"}}}) {
    Value edited = memo_;
    // Replaces the top-level key as a whole: the first change hands the memo to "task-8", the
    // second marks it deleted while its task still matches.
    edited.update(change);
    save(edited);
    auto committed = commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "This processing task no longer owns the recording");
    // Unlike a refusal after an edit, nothing is written here, not even a failed state or a new
    // time stamp.
    EXPECT_EQ(load(), edited);
  }
}

TEST_F(SpeakerCommitTest, TheStageRecordReadsAsTheCommitInput) {
  // The record's keys differ from the input's fields: "audio_sha256" becomes the expected hash,
  // "cloud_words" the waiver, "relabeled_segments" the segments and "timing_receipt" the timing.
  // The matches sit one level down, under "identity".
  const Value stage{{"memo", memo_},
                    {"audio_sha256", kHash},
                    {"cloud_words", true},
                    {"previous_diarization", in_.previous_diarization},
                    {"diarization", in_.diarization},
                    {"identity", {{"matches", in_.matches}}},
                    {"relabeled_segments", in_.segments},
                    {"transcript_spans", in_.transcript_spans},
                    {"timing_receipt", in_.transcript_timing},
                    {"attribution_counters", {{"segment_overlap_count", 2}, {"speaker_timeline_overlap_seconds", 0.5}}}};
  const auto read = processing::speaker_commit_input(stage);
  EXPECT_EQ(read.snapshot, memo_);
  EXPECT_EQ(read.expected_sha256, kHash);
  EXPECT_TRUE(read.waive_sha256);
  EXPECT_EQ(read.matches, in_.matches);
  EXPECT_EQ(read.segments, in_.segments);
  EXPECT_EQ(read.transcript_timing, in_.transcript_timing);
  // The completed speaker state carries the stage's attribution counters.
  ASSERT_TRUE(processing::commit_speaker_attribution(ws_->writer(), job_, read, clock_));
  const Value state = at(load(), "/speaker_diarization");
  EXPECT_EQ(at(state, "/state"), "complete");
  EXPECT_EQ(at(state, "/segment_overlap_count"), 2);
  EXPECT_EQ(at(state, "/speaker_timeline_overlap_seconds"), 0.5);
  EXPECT_EQ(at(state, "/speaker_count"), at(in_.diarization, "/speaker_count"));
}

// The completed state is stamped anew and the failure of an earlier run is gone from it.
TEST_F(SpeakerCommitTest, TheCompletedStateDropsAnEarlierErrorAndIsStamped) {
  // Moves the clock before the commit, so the stamp checked below has to come from commit time and
  // not from the clock's starting value.
  clock_.advance(std::chrono::minutes(7));
  ASSERT_TRUE(commit());
  const Value state = at(load(), "/speaker_diarization");
  // Asks for the key itself, since an "error" left behind as null would pass a check for null.
  EXPECT_FALSE(state.contains("error"));
  EXPECT_EQ(at(state, "/stage"), "identifying_speakers");
  EXPECT_EQ(at(state, "/updated_at"), core::now_rfc3339(clock_));
}

}  // namespace

}  // namespace speaker_commit_test
