/*
 * Checks, against a temporary database, that a candidate id computed in one rendering of a saved
 * summary finds its counterpart in the other, the two renderings being with and without cited
 * sources. The fixture stores one memo and one summary; its helpers render the surfaces and
 * compute ids with the same redaction functions, so no id is written by hand. The tests feed those
 * ids to the alias map, to the translation of decisions and finally to a full export from a saved
 * plan.
 */
#include "redaction_editor/equivalent_ids.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/export_document.h"
#include "redaction/plan.h"
#include "redaction/redacted_export.h"
#include "redaction_editor/editor_store.h"
#include "storage/schema.h"
#include "summaries/summary_store.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

// `dir_` is declared before `conn_`, so the connection is destroyed first and the directory object
// outlives the database opened in it. Keep that order.
class SummaryIdMap : public ::testing::Test {
 protected:
  // A failed ASSERT here stops the test body from running, so the tests may rely on an open
  // connection, both sets of tables, the memo and the summary.
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(conn_));
    ASSERT_TRUE(summaries::ensure_summary_tables(conn_));
    memo_ = Value{{"id", "m"}, {"revision", 1}, {"title", "Sync"},
                  {"segments", Value::array({Value{{"id", 3}, {"start", 0}, {"end", 2}, {"text", "Dana paid."}}})}};
    ASSERT_TRUE(workspace_database::save_record(conn_, "memo", memo_));
    // The name stands once on each side of the [S3] marker, which cites the segment with id 3.
    // That gives two occurrences that must be told apart, in a text that changes with
    // `include_sources`.
    Value summary{{"id", "s1"}, {"title", "Sync"}, {"markdown", "Dana paid [S3]. Dana left."}, {"template_id", "general-summary"}};
    ASSERT_TRUE(summaries::store_generated_summary(conn_, memo_, summary));
  }
  // Must describe the same document as the selection in `surfaces()`. The tests pass the two flags
  // separately so that they can also disagree.
  Value selectors(bool sources) {
    return normalize_selectors(Value{{"kind", "summary"}, {"format", "md"}, {"summary_id", "s1"}, {"include_sources", sources}});
  }
  std::vector<Value> surfaces(bool sources) {
    redaction::ExportSelection sel{.kind = "summary", .format = "md", .include_sources = sources, .summary_id = "s1"};
    return redaction::build_export_document(conn_, memo_, sel).value()["surfaces"].get<std::vector<Value>>();
  }
  // The ids of "Dana" in the body surface of one rendering, as a scan would give them.
  std::vector<std::string> dana_ids(bool sources) {
    std::vector<std::string> ids;
    for (const auto& s : surfaces(sources)) {
      // Only the body surface counts; a "Dana" in another surface would break the expected size of
      // 2.
      if (s["key"] != "summary:s1:body#md") continue;
      const std::u32string chars = redaction::chars_of(s["text"].get<std::string>());
      // A named object, because the span below points at it and needs it alive for the whole loop.
      const redaction::RedactionTerm term{"person", "Dana"};
      for (const auto& c : redaction::normalize_candidates("summary:s1:body#md", chars,
                                                           redaction::term_candidates(chars, std::span(&term, 1), "custom", "user")))
        ids.push_back(c["id"].get<std::string>());
    }
    return ids;
  }

  vtest::TempDir dir_;
  storage::Connection conn_;
  Value memo_;
};

TEST_F(SummaryIdMap, MapsTheOtherRenderingsIdsOntoTheCurrentOnes) {
  const auto plain = dana_ids(false);
  const auto cited = dana_ids(true);
  // Fatal checks, since the lines below index both lists at 0 and 1.
  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(cited.size(), 2u);
  ASSERT_NE(plain, cited);  // the footnote marker moves the context windows
  const std::vector<Value> decisions{json(R"({"id":"d","category":"person","values":["Dana"],"scope":"values"})")};
  auto with = equivalent_candidate_ids(conn_, memo_, selectors(true), surfaces(true), decisions, {});
  ASSERT_TRUE(with) << with.error().message;
  // The key is the id from the other rendering and the value is the id in the current one. The
  // pairs follow text order: first "Dana" to first, second to second.
  EXPECT_EQ(*with, (IdAliasMap{{plain[0], cited[0]}, {plain[1], cited[1]}}));
  auto without = equivalent_candidate_ids(conn_, memo_, selectors(false), surfaces(false), decisions, {});
  ASSERT_TRUE(without);
  // With the flag turned round, the same pairs come back with key and value swapped.
  EXPECT_EQ(*without, (IdAliasMap{{cited[0], plain[0]}, {cited[1], plain[1]}}));
  // A hand-selected candidate is followed without any decision naming its text.
  const std::vector<Value> candidates{Value{{"surface", "summary:s1:body#md"}, {"category", "person"}, {"text", "Dana"}}};
  // The decisions are empty here. The candidate carries no position, so its text alone brings in
  // both occurrences.
  auto followed = equivalent_candidate_ids(conn_, memo_, selectors(true), surfaces(true), {}, candidates);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->size(), 2u);
}

TEST_F(SummaryIdMap, DecisionsMadeWithoutSourcesNameTheCitedOccurrences) {
  const auto plain = dana_ids(false);
  const auto cited = dana_ids(true);
  Value decision = json(R"({"id":"d","category":"person","values":["Dana"],"scope":"occurrences"})");
  // The first two ids mean the same occurrence. Translation gives [cited[1], cited[1], "other"],
  // and removing the repeat leaves two entries; "other" has no alias and stays as it is.
  decision["occurrence_ids"] = Value::array({plain[1], cited[1], "other"});
  auto translated = translate_decisions(conn_, memo_, selectors(true), surfaces(true), std::vector<Value>{decision});
  ASSERT_TRUE(translated) << translated.error().message;
  ASSERT_EQ(translated->size(), 1u);
  EXPECT_EQ((*translated)[0]["occurrence_ids"], Value::array({cited[1], "other"}));
  // The decision had no such list, so it reads as null and not as an empty array.
  EXPECT_TRUE((*translated)[0]["excluded_occurrence_ids"].is_null());
  // A transcript passes decisions through, repeats removed.
  auto same = translate_decisions(conn_, memo_, normalize_selectors(json("{}")), surfaces(true), std::vector<Value>{decision});
  ASSERT_TRUE(same);
  // The three ids differ from each other, so without translation the list comes back whole,
  // `plain[1]` included.
  EXPECT_EQ((*same)[0]["occurrence_ids"], decision["occurrence_ids"]);
}

TEST_F(SummaryIdMap, OtherDocumentsAndStaleCopiesGetNoMap) {
  const std::vector<Value> decisions{json(R"({"id":"d","category":"person","values":["Dana"],"scope":"values"})")};
  auto transcript = equivalent_candidate_ids(conn_, memo_, normalize_selectors(json("{}")), surfaces(true), decisions, {});
  // Having nothing to map is a success with an empty map, not an error.
  ASSERT_TRUE(transcript);
  EXPECT_TRUE(transcript->empty());
  // The copy was made with sources, but the selectors say without: its body is not the current rendering.
  auto stale = equivalent_candidate_ids(conn_, memo_, selectors(false), surfaces(true), decisions, {});
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  Value missing = selectors(true);
  // A summary id that was not stored is an error, unlike the two empty results above.
  missing["summary_id"] = "s9";
  EXPECT_FALSE(equivalent_candidate_ids(conn_, memo_, missing, surfaces(true), decisions, {}));
}

TEST_F(SummaryIdMap, APlainExportAppliesAnOccurrenceChosenInTheOtherRendering) {
  // The plan table is not part of `SetUp`; it has to exist before `save_plan` below.
  ASSERT_TRUE(redaction::create_plan_table(conn_));
  const std::string cited = dana_ids(true).at(0);
  // `values` names "Dana", which occurs twice, but the scope is "occurrences", so only the listed
  // id may be hidden. That id comes from the cited rendering, while the export below is made
  // without sources.
  Value d{{"id", "e1"}, {"category", "person"}, {"action", "hide"}, {"scope", "occurrences"},
          {"values", Value::array({"Dana"})}, {"occurrence_ids", Value::array({cited})}};
  ASSERT_TRUE(redaction::save_plan(conn_, "m", Value{{"entities", Value::array({d})}}));
  redaction::ExportSelection sel{.kind = "summary", .format = "md", .include_sources = false, .summary_id = "s1"};
  auto prepared = redaction::prepare_redacted_export(conn_, memo_, sel);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const std::string text = (*prepared)["text"].get<std::string>();
  // The two checks belong together: this one fails if the cited id is not translated, the next one
  // if the decision spreads to every "Dana".
  EXPECT_EQ(text.find("Dana paid"), std::string::npos) << text;
  EXPECT_NE(text.find("Dana left"), std::string::npos) << text;
}

}  // namespace
}  // namespace redaction_editor
