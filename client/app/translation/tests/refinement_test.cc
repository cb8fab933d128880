/*
 * Follows a refinement from the live transcript to the final one: translate every transcript
 * record again, then adopt the results when the new transcript is committed. Refining only returns
 * new records; the stored ones change at adoption, and only if their job token is still the one
 * refinement saw. Fake ports stand for the translator, the model choice and the pause signal, and
 * they share the counters and flag kept in the fixture. Database access goes through the writer's
 * lock, taken briefly by each helper.
 */
#include "translation/refinement.h"

#include <gtest/gtest.h>

#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "translation/records.h"
#include "translation/source.h"
#include "translation/upkeep.h"
#include "workspace_database/record_store.h"

namespace translation::refinement_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class BilingualRefinement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    writer_ = std::make_unique<wdb::WorkspaceWriter>(std::move(*conn), false);
    // The enabled flag under live_transcript is what makes this recording eligible for refinement.
    memo_ = vtest::json(R"({"id":"m1","revision":3,"recording":{"live_transcript":{"translation":{"enabled":true}}},
      "segments":[{"id":0,"start":0,"end":1,"text":"live words"}]})");
    save(memo_, "memo");
    for (std::string_view target : {"en", "auto"}) {
      Value record = new_translation_record(translation_record_id("m1", target), "m1", target);
      // One failed and one ready record, to show that refinement takes up both whatever their
      // status.
      record["status"] = target == "en" ? "failed" : "ready";
      record["job_token"] = std::string("token-") + std::string(target);
      record["revision"] = 4;
      save(record, "translation");
    }
    // Same recording, but its object is a summary, so refinement has to pass it over.
    Value other = new_translation_record("translation:other", "m1", "en");
    other["object"] = "summary";
    save(other, "translation");
    ports_.translate = [this](const TranslationRequest& r) -> core::Result<TranslationOutput> {
      ++calls_;
      // The chosen call still succeeds; it only raises the pause flag, which is noticed before the
      // next segment. With the default of -1 this never happens, as calls_ is at least 1 here.
      if (calls_ == fail_at_) paused_ = true;
      return TranslationOutput{"<" + std::string(r.text) + ">", "zh", std::string(r.target), std::string(r.model)};
    };
    ports_.preferred_model = [] { return std::string("qwen3.5-2b"); };
    ports_.paused = [this] { return paused_; };
  }
  void save(const Value& v, std::string_view kind) {
    auto held = wdb::lock_writer(*writer_);
    ASSERT_TRUE(wdb::save_record(held.guard.connection(), kind, v));
  }
  Value load(std::string_view id) {
    auto held = wdb::lock_writer(*writer_);
    return *wdb::load_record(held.guard.connection(), "translation", id);
  }
  static std::vector<Value> final_segments() {
    // The middle text is blank, so two of the three segments are translated.
    return {vtest::json(R"({"id":0,"start":0,"end":1,"text":"大家好"})"),
            vtest::json(R"({"id":1,"start":1,"end":2,"text":"   "})"),
            vtest::json(R"({"id":2,"start":2,"end":3,"text":"再见"})")};
  }

  vtest::TempDir dir_;
  std::unique_ptr<wdb::WorkspaceWriter> writer_;
  Value memo_;
  RefinementPorts ports_;
  int calls_ = 0;
  int fail_at_ = -1;
  bool paused_ = false;
};

TEST_F(BilingualRefinement, EveryTranscriptRecordIsTranslatedAgainAndAdoptedWithTheCommit) {
  auto refined = refine_bilingual_transcript(*writer_, memo_, final_segments(), ports_);
  ASSERT_TRUE(refined) << refined.error().message;
  ASSERT_EQ(refined->size(), 2u) << "the record that is no transcript translation is skipped";
  for (const Value& record : *refined) {
    EXPECT_EQ(record["status"], "ready");
    EXPECT_EQ(record["origin"], "bilingual-refinement");
    EXPECT_EQ(record["model"], "qwen3.5-2b");
    ASSERT_EQ(record["segments"].size(), 2u) << "the blank segment gives none";
    // Numeric segment ids come back as strings.
    EXPECT_EQ(record["segments"][0]["id"], "0");
    EXPECT_EQ(record["segments"][1]["id"], "2");
    EXPECT_EQ(record["segments"][1]["text"], "<再见>");
    EXPECT_EQ(record["text"], "<大家好>\n\n<再见>");
    EXPECT_FALSE(record["segments"][0].contains("speaker"));
  }
  // Two records times two segments with text.
  EXPECT_EQ(calls_, 4);

  // The commit: the new transcript, then adoption; the stored records were not touched before.
  EXPECT_EQ(load(translation_record_id("m1", "en"))["status"], "failed");
  Value committed = memo_;
  committed["segments"] = Value(final_segments());
  committed["revision"] = 4;
  {
    // The inner block ends this lock before load() below takes it again.
    auto held = wdb::lock_writer(*writer_);
    ASSERT_TRUE(adopt_refined_translations(held.guard.connection(), committed, *refined));
  }
  const Value adopted = load(translation_record_id("m1", "en"));
  EXPECT_EQ(adopted["status"], "ready");
  // The stored revision was 4. It is counted from the record, not taken from the transcript, whose
  // revision happens to be 4 too.
  EXPECT_EQ(adopted["revision"], 5);
  EXPECT_EQ(adopted["source_hash"], *transcript_source_hash(committed));
  // The stored record was failed, yet the version kept under previous reads ready.
  EXPECT_EQ(adopted["previous"]["status"], "ready");
}

TEST_F(BilingualRefinement, AnEditDuringRefinementKeepsTheStoredRecord) {
  auto refined = refine_bilingual_transcript(*writer_, memo_, final_segments(), ports_);
  ASSERT_TRUE(refined);
  Value edited = load(translation_record_id("m1", "auto"));
  // The new token is what marks the edit; changing the text alone is not what adoption compares.
  edited["job_token"] = "edited";
  edited["text"] = "my edit";
  save(edited, "translation");
  // The lock is held to the end of the test, so the record is read through this connection and not
  // with load(), which would lock again.
  auto held = wdb::lock_writer(*writer_);
  auto status = adopt_refined_translations(held.guard.connection(), memo_, *refined);
  // Whichever comes first in the list, the edited one is never replaced.
  const Value after = *wdb::load_record(held.guard.connection(), "translation", translation_record_id("m1", "auto"));
  EXPECT_EQ(after["text"], "my edit");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, kEditedDuringRefinement);
}

TEST_F(BilingualRefinement, GivesWayBeforeTheNextSegmentAndSkipsRecordingsWithoutLiveTranslation) {
  // The first translation finishes and sets the pause, so the second segment is never sent: calls_
  // stays at 1.
  fail_at_ = 1;
  auto refined = refine_bilingual_transcript(*writer_, memo_, final_segments(), ports_);
  ASSERT_FALSE(refined);
  EXPECT_EQ(refined.error().message, kRefinementYielded);
  EXPECT_EQ(calls_, 1);

  // paused_ is still true here. Both calls below succeed with an empty list all the same, so
  // having nothing to refine is settled before the pause matters.
  Value plain = memo_;
  plain["recording"]["live_transcript"]["translation"]["enabled"] = false;
  auto none = refine_bilingual_transcript(*writer_, plain, final_segments(), ports_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(refine_bilingual_transcript(*writer_, memo_, {}, ports_)->empty());
}

}  // namespace
}  // namespace translation::refinement_tests
