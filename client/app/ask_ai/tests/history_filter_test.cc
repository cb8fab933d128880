/*
 * Runs history_messages_from_row against a real workspace database and checks which question and
 * answer pairs survive. SetUp stores three recordings whose state decides the outcome. The tests
 * build item arrays with user(), answer() and src(), and filter() passes them to the function
 * under the writer lock. What comes back is judged by its messages, its references and the count
 * of dropped answers.
 */
#include "ask_ai/history_filter.h"

#include <memory>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"

namespace ask_ai {
namespace {

using core::json::Value;

const std::string kLive = "11111111-1111-4111-8111-111111111111";
const std::string kTrashed = "22222222-2222-4222-8222-222222222222";
// Not trashed itself, but its merge_sources name kTrashed, so an answer citing it falls with that
// source.
const std::string kMerged = "33333333-3333-4333-8333-333333333333";

Value user(const std::string& text) { return Value{{"role", "user"}, {"content", text}}; }
Value answer(Value sources, const std::string& text = "answer") {
  return Value{{"role", "assistant"}, {"content", text}, {"sources", std::move(sources)}};
}
Value src(const std::string& memo) { return Value::array({Value{{"memo_id", memo}}}); }

class HistoryFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    // Held until SetUp returns; filter() takes the same lock again for its own call.
    auto locked = workspace_database::lock_writer(state_->writer());
    auto& c = locked.guard.connection();
    // The summary store's table, as its own start creates it.
    (void)c.exec("CREATE TABLE IF NOT EXISTS summary_documents(id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, payload TEXT NOT NULL)");
    ASSERT_TRUE(storage::save_memo(c, Value{{"id", kLive}}));
    ASSERT_TRUE(storage::save_memo(c, Value{{"id", kTrashed}, {"deleted_at", "2026-01-01T00:00:00+00:00"}}));
    ASSERT_TRUE(storage::save_memo(c, Value{{"id", kMerged}, {"merge_sources", Value::array({Value{{"memo_id", kTrashed}}})}}));
  }
  // Uses EXPECT because ASSERT macros need a void function. On an error the test is marked failed
  // and goes on with an empty result.
  FilteredHistory filter(const Value& items) {
    auto locked = workspace_database::lock_writer(state_->writer());
    auto r = history_messages_from_row(locked.guard.connection(), items);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : FilteredHistory{};
  }
  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
};

// A question with no answer after it is neither kept nor counted as dropped. An answer in first
// place also costs the well-formed pair behind it: answer, question, answer gives 0 pairs and 2
// dropped answers.
TEST_F(HistoryFilter, KeepsOnlyWellFormedPairsOnLiveSources) {
  struct Case {
    const char* name;
    Value items;
    size_t kept_pairs;
    size_t dropped;
  } cases[] = {
      {"empty", Value::array(), 0, 0},
      {"pair and a trailing question", Value::array({user("q"), answer(src(kLive)), user("q2")}), 1, 0},
      {"starts with an answer", Value::array({answer(src(kLive)), user("q"), answer(src(kLive))}), 0, 2},
      {"no sources", Value::array({user("q"), Value{{"role", "assistant"}, {"content", "a"}}}), 0, 1},
      {"empty sources", Value::array({user("q"), answer(Value::array())}), 0, 1},
      {"summary kind without id", Value::array({user("q"), answer(Value::array({Value{{"memo_id", kLive}, {"kind", "summary"}}}))}), 0, 1},
      {"summary id of 201 bytes", Value::array({user("q"), answer(Value::array({Value{{"memo_id", kLive}, {"summary_id", std::string(201, 's')}}}))}), 0, 1},
      {"empty summary id", Value::array({user("q"), answer(Value::array({Value{{"memo_id", kLive}, {"summary_id", ""}}}))}), 0, 1},
      {"memo id not a uuid", Value::array({user("q"), answer(src("memo-1"))}), 0, 1},
      {"merge source not a uuid", Value::array({user("q"), answer(Value::array({Value{{"memo_id", kLive}, {"merge_source_ids", {"x"}}}}))}), 0, 1},
      {"trashed recording", Value::array({user("q"), answer(src(kTrashed))}), 0, 1},
      {"merged from a trashed recording", Value::array({user("q"), answer(src(kMerged))}), 0, 1},
      {"roles compared exactly", Value::array({Value{{"role", "User"}, {"content", "q"}}, answer(src(kLive))}), 0, 1},
  };
  for (const auto& c : cases) {
    auto out = filter(c.items);
    // A kept pair contributes two messages, the question and its answer, so kept_pairs 1 means a
    // size of 2.
    EXPECT_EQ(out.messages.size(), 2 * c.kept_pairs) << c.name;
    EXPECT_EQ(out.dropped_answers, c.dropped) << c.name;
  }
}

TEST_F(HistoryFilter, ReferencesAreSortedAndDeduplicatedPerPair) {
  // Both sources come down to the same reference, the second merely repeating the id as
  // canonical_id, so the first pair must yield one entry and not two.
  const Value sources = Value::array({Value{{"memo_id", kLive}}, Value{{"memo_id", kLive}, {"canonical_id", kLive}}});
  auto out = filter(Value::array({user("q"), answer(sources, "a1"), user("q2"), answer(src(kLive), "a2")}));
  // The messages carry role and content alone; the sources of the answers are not passed on.
  EXPECT_EQ(out.messages, Value::parse(R"([{"role":"user","content":"q"},{"role":"assistant","content":"a1"},
      {"role":"user","content":"q2"},{"role":"assistant","content":"a2"}])"));
  // Duplicates are merged within a pair but not across pairs: a1 and a2 both cite kLive, which
  // gives two equal entries. A source without a summary id is reported with an explicit null.
  EXPECT_EQ(out.references, Value::array({Value{{"memo_id", kLive}, {"summary_id", nullptr}},
                                          Value{{"memo_id", kLive}, {"summary_id", nullptr}}}));
}

}  // namespace
}  // namespace ask_ai
