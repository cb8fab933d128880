/*
 * Exercises pruning against a real workspace in a temporary directory. The fixture seeds one memo
 * and one purged-run marker, then each test stores or builds a history document, runs a purge or a
 * check-mode pass on the writer connection, and compares what is left. Failures of the history
 * load are checked by both their error text and their journal events.
 */
#include "assistant_history/pruning.h"

#include <gtest/gtest.h>

#include <memory>

#include "assistant_history/history_store.h"

#include "core/journal.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace assistant_history {
namespace {

using core::json::Value;

constexpr const char* kLive = "11111111-1111-4111-8111-111111111111";
constexpr const char* kGone = "22222222-2222-4222-8222-222222222222";
constexpr const char* kRun = "33333333-3333-4333-8333-333333333333";
constexpr const char* kPurgedRun = "44444444-4444-4444-8444-444444444444";

// Owns the workspace of one test. GoogleTest builds a new fixture for each test, so neither
// records nor memos carry over between them.
class HistoryPruning : public ::testing::Test {
 protected:
  // The locked writer is a local here, so it is held while f runs and released once f's result has
  // been returned.
  template <class F>
  auto with_writer(F&& f) {
    auto locked = workspace_database::lock_writer(state_->writer());
    return f(locked.guard.connection());
  }
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    with_writer([](storage::Connection& c) {
      EXPECT_TRUE(storage::save_memo(c, Value{{"id", kLive}}));
      // The marker's id is the prefix followed by the run id, the same key run_purged builds for
      // its lookup.
      EXPECT_TRUE(workspace_database::save_record(
          c, kPurgedRunKind, Value{{"id", std::string(kPurgedRunPrefix) + kPurgedRun}}));
      return 0;
    });
  }
  void store(const Value& doc) {
    with_writer([&](storage::Connection& c) {
      EXPECT_TRUE(workspace_database::save_record(c, kHistoryKind, doc));
      return 0;
    });
  }
  Value stored() {
    // The first dereference opens the result and the second the optional document, so a history
    // must have been stored and be readable before this is called.
    return with_writer([](storage::Connection& c) { return **load(c); });
  }
  static Value doc(Value messages) {
    return Value{{"id", kHistoryId}, {"version", 1}, {"sessions", {{"s1", {{"messages", std::move(messages)}}}}}};
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

TEST_F(HistoryPruning, PurgeRemovesMessagesCitingAPurgedRecordingAtAnyDepthAndSavesOnlyOnChange) {
  with_writer([](storage::Connection& c) {
    EXPECT_TRUE(purge_recordings(c, {kLive}));  // nothing stored: nothing written
    EXPECT_FALSE(*workspace_database::find_record(c, kHistoryKind, kHistoryId));
    return 0;
  });
  // Of three messages only the first cites nothing. The second hides p1 inside nested objects and
  // the third holds p2 in an array of ids. Neither id is a UUID, which is enough here because
  // purge mode compares plain set membership.
  Value d = doc(Value::array({Value{{"text", "a"}},
                              Value{{"citations", Value::array({Value{{"nested", {{"memo_id", "p1"}}}}})}},
                              Value{{"memo_ids", Value::array({"x", "p2"})}}}));
  d["archives"] = Value{{"old", Value::array({Value{{"session", {{"messages", Value::array({Value{{"source_memo_id", "p1"}}})}}}}})},
                        {"odd", "not an array"}};
  store(d);
  with_writer([](storage::Connection& c) {
    EXPECT_TRUE(purge_recordings(c, {"unrelated"}));
    return 0;
  });
  EXPECT_EQ(stored(), d) << "untouched";
  with_writer([](storage::Connection& c) {
    EXPECT_TRUE(purge_recordings(c, {"p1", "p2"}));
    return 0;
  });
  const Value after = stored();
  EXPECT_EQ(after["sessions"]["s1"]["messages"], Value::array({Value{{"text", "a"}}}));
  // The archived session loses its only message but stays in place with an empty list, since
  // pruning removes messages and not the sessions around them.
  EXPECT_EQ(after["archives"]["old"][0]["session"]["messages"], Value::array());
  EXPECT_EQ(after["archives"]["odd"], "not an array");
}

// A null purge set selects check mode. Six messages go in and three stay: kLive has a memo from
// SetUp, while the two malformed ids are not looked up at all.
TEST_F(HistoryPruning, CheckModeAsksOncePerIdAndDropsPurgedRuns) {
  Value d = doc(Value::array({
      Value{{"memo_id", "not-a-uuid"}},                              // stays: not a UUID
      Value{{"memo_id", kLive}, {"runId", kRun}},                    // stays
      Value{{"memo_id", kGone}},                                     // goes: recording missing
      Value{{"canonical_id", kGone}},                                // goes, answered from the cache
      Value{{"runId", kRun}, {"attempts", Value::array({1, kPurgedRun})}},  // goes: second attempt purged
      Value{{"runId", "purged-but-not-uuid"}},                       // stays
  }));
  bool removed = with_writer([&](storage::Connection& c) {
    auto r = prune_document(d, c, nullptr);
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  });
  EXPECT_TRUE(removed);
  const Value& kept = d["sessions"]["s1"]["messages"];
  // An assertion that ends the test on a wrong count, because the lines below index the three
  // entries.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["memo_id"], "not-a-uuid");
  EXPECT_EQ(kept[1]["memo_id"], kLive);
  EXPECT_EQ(kept[2]["runId"], "purged-but-not-uuid");
}

// The purge loads the history as the history itself does: the load is journalled, and a stored
// payload of a later version or that is no JSON object fails with the history's own texts.
TEST_F(HistoryPruning, ADocumentThatCannotBeReadFailsThePurge) {
  // Capture starts before the first purge, so the events of both failing loads reach the sink.
  runtime_journal::ScopedCapture journal;
  store(Value{{"id", kHistoryId}, {"version", 2}});
  auto st = with_writer([](storage::Connection& c) { return purge_recordings(c, {kLive}); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "assistant_history_unsupported_version");
  with_writer([](storage::Connection& c) {
    // Writes the payload straight into the table, because text that is no JSON cannot be built as
    // a Value for save_record.
    EXPECT_TRUE(c.exec("UPDATE records SET payload='{not json' WHERE kind='assistant_history'"));
    return 0;
  });
  st = with_writer([](storage::Connection& c) { return purge_recordings(c, {kLive}); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "assistant_history_invalid");
  const auto loads = journal.sink().events_named("history_loaded");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].fields.at("reason_code"), "unsupported_version");
  EXPECT_EQ(loads[1].fields.at("reason_code"), "invalid_document");
}

}  // namespace
}  // namespace assistant_history
