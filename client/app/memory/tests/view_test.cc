/*
 * Checks the derived memory view and the review decisions against a real database in a temporary
 * directory. The fixture saves two memos and builds in doc_ a memory document whose cached digests
 * match them, so both sources start out fresh. The tests then change a memo or edit doc_ and build
 * the view again, or go through decide, which applies a decision and reloads doc_ from the
 * database. Edits made to doc_ are in memory only until a decision succeeds and saves them.
 */
#include "memory/view.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/document.h"
#include "storage/schema.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace memory::view_tests {
namespace {

using core::json::Value;
namespace wdb = workspace_database;

class MemoryView : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    db_ = std::move(*conn);
    ASSERT_TRUE(storage::ensure_core_schema(db_));
    // The key joins memo and segment id, as in "m1:0", so the two memos share no key although both
    // have a segment 0.
    evidence_.evidence_key = [](const Value& memo, const Value& segment) {
      return memo["id"].get<std::string>() + ":" + core::json::write_compact(segment["id"]);
    };
    for (std::string_view id : {"m1", "m2"}) save_memo(std::string(id), "words");
    doc_ = default_memory_document("");
    doc_["sources"] = Value::array({Value{{"memo_id", "m1"}, {"date", ""}}, Value{{"memo_id", "m2"}, {"date", ""}}});
    // digest_of reads the memos back from the database, so they have to be saved before this step.
    doc_["cache"] = Value{{"m1", Value{{"digest", digest_of("m1")}, {"facts", Value::array()}}},
                          {"m2", Value{{"digest", digest_of("m2")}, {"facts", Value::array()}}}};
    // A and B name each other as conflicts, while C has none and shares m1 with A; the replace and
    // forget tests depend on this layout.
    doc_["facts"] = Value::array({fact("A", "m1", "B"), fact("B", "m2", "A"), fact("C", "m1", "")});
  }
  // The revision stays 1 on each save, so a second save with other text differs from the first
  // only in its segment.
  void save_memo(std::string id, std::string text) {
    Value memo{{"id", id}, {"title", "T " + id}, {"status", "ready"}, {"deleted_at", nullptr}, {"revision", 1},
               {"segments", Value::array({Value{{"id", 0}, {"text", std::move(text)}}})}};
    ASSERT_TRUE(wdb::save_record(db_, "memo", memo));
  }
  // Goes through the same loader and digest function as the view, but with an empty attribution.
  // The memo must already be saved, because the load result is dereferenced directly.
  std::string digest_of(std::string_view id) {
    auto loaded = *load_extraction_sources(db_, "", Value{{"memo_id", std::string(id)}, {"date", ""}});
    return source_digest(loaded.memo, loaded.payload_digest, {}, evidence_);
  }
  static Value fact(std::string id, std::string memo, std::string conflict) {
    Value conflicts = Value::array();
    if (!conflict.empty()) conflicts.push_back(Value{{"id", conflict}, {"reason", "disagree"}});
    return Value{{"id", std::move(id)}, {"memo_id", std::move(memo)}, {"text", "t"}, {"conflicts", std::move(conflicts)}};
  }
  // The decision works on a copy of doc_. A refused one leaves doc_ as it was; an accepted one
  // replaces it with what was saved.
  core::Result<Value> decide(std::string id, std::string action, std::string old_id = "") {
    auto view = apply_review_decision(db_, doc_, Value{{"id", id}, {"action", action}, {"old_id", old_id}}, evidence_,
                                      [this] { ++cancels_; }, clock_);
    if (view) doc_ = *load_memory_document(db_, "");
    return view;
  }
  // "absent" is not a state the view assigns, so it can only mean that the fact was left out.
  static std::string state_of(const Value& view, std::string_view id) {
    for (const Value& f : view["facts"])
      if (f["id"] == id) return f["state"];
    return "absent";
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file.
  vtest::TempDir dir_;
  storage::Connection db_;
  MergeEvidence evidence_;
  Value doc_;
  core::ManualClock clock_;
  int cancels_ = 0;
};

TEST_F(MemoryView, FactsFollowTheirSourcesFreshnessAndTheDecisions) {
  Value view = build_memory_view(db_, doc_, evidence_);
  EXPECT_EQ(view["sources"][0]["ready"], true);
  EXPECT_EQ(view["sources"][0]["stale"], false);
  EXPECT_EQ(view["sources"][0]["title"], "T m1");
  EXPECT_EQ(state_of(view, "A"), "extracted");
  EXPECT_FALSE(view.contains("cache"));

  save_memo("m2", "changed words");  // its transcript changed after extraction
  view = build_memory_view(db_, doc_, evidence_);
  EXPECT_EQ(view["sources"][1]["stale"], true);
  EXPECT_EQ(state_of(view, "B"), "stale");
  EXPECT_EQ(decide("B", "confirm").error().message, kExtractBeforeConfirm);
  // Unlike confirm, review has no freshness check, so the override is stored while the view goes
  // on showing "stale".
  ASSERT_TRUE(decide("B", "review")) << "marking a stale fact for review succeeds";
  EXPECT_EQ(doc_["overrides"]["B"]["state"], "review");
  EXPECT_EQ(state_of(build_memory_view(db_, doc_, evidence_), "B"), "stale") << "staleness comes first";

  // A memo marked as deleted no longer loads as a source, so its facts turn stale although the
  // cached digest is untouched.
  ASSERT_TRUE(wdb::save_record(db_, "memo", Value{{"id", "m1"}, {"deleted_at", "2024-01-01T00:00:00+00:00"},
                                                  {"segments", Value::array()}}));
  view = build_memory_view(db_, doc_, evidence_);
  EXPECT_EQ(view["sources"][0]["ready"], false);
  EXPECT_EQ(view["sources"][0]["error"], kNotInWorkspace);
  EXPECT_EQ(state_of(view, "A"), "stale");
}

// A recording chosen but never read is stale like one that changed; a ready source carries only
// the stored entry, its state and its overlaps, and an unusable one its reason.
TEST_F(MemoryView, ASourceNeverReadIsStaleLikeOneThatChangedAndCarriesOnlyItsMembers) {
  // Sorted, so that the comparison does not hang on member order; the expected lists must be
  // alphabetical too.
  auto keys = [](const Value& source) {
    std::vector<std::string> names;
    for (auto& [key, value] : source.items()) names.push_back(key);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> ready{"date", "derivative", "memo_id", "overlap_with", "ready", "stale", "title"};
  // Without a cache entry there is no digest to match, which gives the same result as a digest
  // that differs.
  doc_["cache"].erase("m2");
  Value view = build_memory_view(db_, doc_, evidence_);
  EXPECT_EQ(view["sources"][0]["stale"], false);
  EXPECT_EQ(view["sources"][1]["stale"], true);
  EXPECT_EQ(keys(view["sources"][0]), ready);
  EXPECT_EQ(keys(view["sources"][1]), ready);
  save_memo("m1", "changed words");
  view = build_memory_view(db_, doc_, evidence_);
  EXPECT_EQ(view["sources"][0]["stale"], true);
  EXPECT_EQ(keys(view["sources"][0]), ready);
  ASSERT_TRUE(wdb::save_record(db_, "memo", Value{{"id", "m2"}, {"deleted_at", "2024-01-01T00:00:00+00:00"},
                                                  {"segments", Value::array()}}));
  view = build_memory_view(db_, doc_, evidence_);
  EXPECT_EQ(keys(view["sources"][1]), (std::vector<std::string>{"date", "error", "memo_id", "ready", "stale"}));
}

TEST_F(MemoryView, ReplacingNeedsASuggestedConflictAndSupersedesTheOldFact) {
  // C exists but is not among A's conflicts, and neither is A itself; only B is, so both calls are
  // refused.
  EXPECT_EQ(decide("A", "replace", "C").error().message, kReviewConflictFirst);
  EXPECT_EQ(decide("A", "replace", "A").error().message, kReviewConflictFirst);
  auto view = decide("A", "replace", "B");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(state_of(*view, "A"), "confirmed");
  EXPECT_EQ(state_of(*view, "B"), "superseded");
  // Reads the document that the decision saved, not doc_.
  auto chat = *chat_memory_view(db_, "", evidence_);
  EXPECT_EQ(chat["facts"].size(), 2u) << "A and C; the superseded B is not offered to chat";
  // Review writes a whole new override for B, which also removes its superseded_by link to A.
  view = decide("B", "review");
  EXPECT_EQ(state_of(*view, "B"), "review");
  EXPECT_EQ(doc_["overrides"]["B"].contains("superseded_by"), false);
  EXPECT_EQ(decide("A", "delete").error().message, kUnknownAction);
}

TEST_F(MemoryView, ForgettingRemovesTheFactEverywhereAndADecisionWhileWorkingCancels) {
  doc_["status"] = "working";
  auto view = decide("B", "forget");
  ASSERT_TRUE(view);
  EXPECT_EQ(state_of(*view, "B"), "absent");
  // The first fact is A, whose only conflict named B.
  EXPECT_EQ(doc_["facts"][0]["conflicts"], Value::array());
  EXPECT_EQ(doc_["forgotten"], Value::array({"B"}));
  EXPECT_EQ(doc_["status"], "cancelled");
  EXPECT_EQ(doc_["step"], kStepReviewSaved);
  EXPECT_EQ(cancels_, 1);
  // B is no longer in the view, so a second forget fails before it could add the id to the
  // forgotten list twice.
  EXPECT_EQ(decide("B", "forget").error().message, kMemoryGone);
}

}  // namespace
}  // namespace memory::view_tests
