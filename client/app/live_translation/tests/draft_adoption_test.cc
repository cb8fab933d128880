/*
 * Runs adopt_live_draft against a real SQLite database and reads back the translation record it
 * leaves for memo "m1". memo() and live() agree phrase for phrase, so a test changes one side and
 * watches status, revision, text and hashes follow. Calls inside one test share the database, so a
 * later adoption meets the record that an earlier one wrote.
 */
#include "live_translation/draft_adoption.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "translation/source.h"
#include "workspace_database/record_store.h"

namespace live_translation::draft_adoption_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class LiveDraftAdoption : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, and so on a new directory: no record passes from one
  // test to the next. The schema has to exist before a record can be saved.
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    db_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(db_));
  }
  // A memo whose transcript equals what was said live: two segments, one phrase each.
  static Value memo() {
    return vtest::json(R"({"id":"m1","revision":4,"segments":[
      {"id":0,"start":0.0,"end":2.0,"text":"你好。","speaker":""},
      {"id":1,"start":2.0,"end":4.0,"text":"再见。","speaker":""}]})");
  }
  // `complete` speaks for the whole live document, while `status` is given to both phrases alike.
  // Texts and times repeat those of memo(); a change on one side only makes the transcript differ
  // from what was said live.
  static Value live(bool complete, std::string_view status = "ready") {
    Value phrases = Value::array();
    const char* texts[][2] = {{"你好。", "Hello."}, {"再见。", "Goodbye."}};
    for (int i = 0; i < 2; ++i)
      phrases.push_back(Value{{"id", "p" + std::to_string(i)},
                              {"source_id", i},
                              {"source_text", texts[i][0]},
                              {"text", texts[i][1]},
                              {"status", std::string(status)},
                              {"model", "qwen3.5-2b"},
                              {"start", 2.0 * i},
                              {"end", 2.0 * i + 2.0}});
    Value state = Value::object();
    state["segments"] = vtest::json(R"([{"id":0,"start":0.0,"end":2.0,"text":"你好。"},
                                       {"id":1,"start":2.0,"end":4.0,"text":"再见。"}])");
    state["translation"] = Value{{"enabled", true}, {"complete", complete}, {"segments", phrases},
                                 {"model", "qwen3.5-2b"}, {"error", ""}};
    return state;
  }
  // A failed load also gives null, so a null value means that no record could be read.
  Value stored() {
    auto r = wdb::load_record(db_, translation::kRecordKind, translation::translation_record_id("m1", "auto"));
    return r ? *r : Value();
  }

  vtest::TempDir dir_;
  storage::Connection db_;
};

TEST_F(LiveDraftAdoption, MatchingTranscriptBecomesAReadyTranslation) {
  auto sink = std::make_shared<runtime_journal::MemorySink>();
  auto previous = runtime_journal::set_sink(sink);
  ASSERT_TRUE(adopt_live_draft(db_, memo(), live(true)));
  // Puts the former sink back, so that later tests do not journal into this one's memory.
  runtime_journal::set_sink(previous);
  Value r = stored();
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["origin"], "live-draft");
  EXPECT_EQ(r["revision"], 1);
  EXPECT_EQ(r["source_hash"], *translation::transcript_source_hash(memo()));
  EXPECT_EQ(r["text"], "Hello.\n\nGoodbye.");
  ASSERT_EQ(r["segments"].size(), 2u);
  // The memo's numeric segment id 1 becomes the string "1", and source_revision is the memo's
  // revision, 4.
  EXPECT_EQ(r["segments"][1]["id"], "1");
  EXPECT_EQ(r["segments"][1]["source_revision"], 4);
  auto journaled = sink->events_named("translation_adoption_returned");
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].fields["segment_count"], 2);
  EXPECT_EQ(journaled[0].fields["outcome"], "ok");
}

TEST_F(LiveDraftAdoption, StatusFollowsCompletionPhrasesAndTheTranscript) {
  ASSERT_TRUE(adopt_live_draft(db_, memo(), live(false)));
  EXPECT_EQ(stored()["status"], "pending");
  ASSERT_TRUE(adopt_live_draft(db_, memo(), live(true, "failed")));
  EXPECT_EQ(stored()["status"], "failed");
  Value processed = memo();
  // Both phrases are ready and the live document is complete; this one changed text alone turns
  // the status to "failed". The segments still point at their sources, but the two hashes now
  // differ.
  processed["segments"][1]["text"] = "再见吧。";
  ASSERT_TRUE(adopt_live_draft(db_, processed, live(true)));
  Value r = stored();
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["segments"][0]["id"], "0");
  EXPECT_EQ(r["segments"][1]["source_id"], 1);
  EXPECT_NE(r["source_hash"], r["requested_source_hash"]);
}

TEST_F(LiveDraftAdoption, NoPhrasesLeaveAPendingDraftAndOffMeansNothing) {
  Value state = live(true);
  state["translation"]["enabled"] = false;
  ASSERT_TRUE(adopt_live_draft(db_, memo(), state));
  EXPECT_TRUE(stored().is_null());
  state["translation"]["enabled"] = true;
  state["translation"]["segments"] = Value::array();
  ASSERT_TRUE(adopt_live_draft(db_, memo(), state));
  Value r = stored();
  EXPECT_EQ(r["status"], "pending");
  // Without a phrase there is nothing to count as a first version: revision 0 and no source hash,
  // against revision 1 for an adopted draft.
  EXPECT_EQ(r["revision"], 0);
  EXPECT_TRUE(r["source_hash"].is_null());
  EXPECT_TRUE(r["source_snapshot"].is_null());
}

TEST_F(LiveDraftAdoption, AnEditedTranslationSurvivesAndAMemoNeedsAnId) {
  // Saved under the id that the adoption itself uses, so that a ready draft really competes with
  // the user's text.
  Value edited = translation::new_translation_record(translation::translation_record_id("m1", "auto"), "m1", "auto");
  edited["user_edited"] = true;
  edited["text"] = "mine";
  ASSERT_TRUE(wdb::save_record(db_, translation::kRecordKind, edited));
  ASSERT_TRUE(adopt_live_draft(db_, memo(), live(true)));
  EXPECT_EQ(stored()["text"], "mine");
  Value anonymous = memo();
  anonymous.erase("id");
  EXPECT_EQ(adopt_live_draft(db_, anonymous, live(true)).error().message, kRecordingIdRequired);
}

}  // namespace
}  // namespace live_translation::draft_adoption_tests
