/*
 * Checks how conversations about a recording are created, listed and read, which stored messages
 * come back as history, and which transcript excerpts are picked for a question. The fixture tests
 * use a real SQLite file in a temporary directory and an in-memory secret store; they go either
 * through the command router or straight to the connection under the writer lock. The excerpt and
 * selection tests work on plain JSON values and need no database.
 */
#include "cloud_ai/conversations.h"

#include <gtest/gtest.h>

#include "cloud_ai/commands.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/runs.h"
#include "cloud_ai/tables.h"
#include "storage/schema.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {
namespace {

using vtest::json;

class CloudConversations : public ::testing::Test {
 protected:
  // The connection is moved into the writer once both sets of tables exist, and from then on the
  // tests reach the database through the writer. The memo "m" comes last, since saving it needs
  // both the tables and the writer.
  void SetUp() override {
    set_secret_store(std::make_shared<secret_store::MemoryStore>());
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(storage::ensure_core_schema(*conn));
    ASSERT_TRUE(create_tables(*conn));
    writer_ = std::make_unique<workspace_database::WorkspaceWriter>(std::move(*conn), false);
    save_memo(json(R"({"id":"m","title":"Weekly planning"})"));
  }
  // The secret store is set globally, not per fixture, so it is cleared here to keep one test's
  // store from reaching the next.
  void TearDown() override { set_secret_store(nullptr); }
  void save_memo(const Value& memo) {
    auto g = workspace_database::lock_writer(*writer_);
    ASSERT_TRUE(workspace_database::save_record(g.guard.connection(), "memo", memo));
  }
  // Holds the writer lock while f runs and gives it up on return. The result is returned by value
  // and must own its data. The helpers here never nest these calls.
  template <class F>
  auto with_conn(F f) {
    auto g = workspace_database::lock_writer(*writer_);
    return f(g.guard.connection());
  }
  core::Result<Value> call(std::string_view method, std::string_view path, const Value& body = Value::object(),
                           std::string_view query = "") {
    return handle_cloud_command(*writer_, path, method, body, query);
  }
  // The row id joins conversation and ordinal, such as "w-7", so repeating an ordinal in one
  // conversation would repeat the id. Execution is passed as raw text, which lets a test store
  // something that does not parse.
  void add_message(const std::string& conv, const std::string& role, const std::string& content, int ordinal,
                   const std::string& execution = "{}") {
    with_conn([&](storage::Connection& c) -> core::Status {
      storage::Statement st = TRY(c.prepare("INSERT INTO cloud_messages VALUES(?1,?2,'m',?3,?4,?5,?6,'t')"));
      TRY(st.bind_text(1, conv + "-" + std::to_string(ordinal)));
      TRY(st.bind_text(2, conv));
      TRY(st.bind_text(3, role));
      TRY(st.bind_text(4, content));
      TRY(st.bind_text(5, execution));
      TRY(st.bind_int64(6, ordinal));
      TRY(st.execute());
      return {};
    }).value();
  }

  vtest::TempDir dir_;
  std::unique_ptr<workspace_database::WorkspaceWriter> writer_;
};

TEST_F(CloudConversations, CreateReadAndListThroughTheRouter) {
  auto created = call("POST", "cloud/conversations", {{"memo_id", "m"}});
  ASSERT_TRUE(created) << created.error().message;
  const Value& c = (*created)["conversation"];
  const std::string id = c["id"];
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ(c["title"], "Weekly planning");
  EXPECT_EQ(c["scope"], "single-recording");
  EXPECT_EQ(c["selection"], json(R"({"mode":"inherit","memo_id":"m"})"));
  EXPECT_EQ(c["resolved"]["source"], "local-default");
  EXPECT_EQ(c["messages"], Value::array());
  // The router refuses 201 characters, whereas create_conversation called directly cuts a long
  // title, as TitlesAreCut shows.
  EXPECT_EQ(call("POST", "cloud/conversations", {{"memo_id", "m"}, {"title", std::string(201, 't')}}).error().message,
            "The conversation title is too long");
  auto listed = call("GET", "cloud/conversations", Value(), "memo_id=m");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["conversations"][0]["id"], id);
  // An extra path segment is an unsupported operation even with a real id; a well-formed path with
  // an unknown id reports a missing conversation instead.
  EXPECT_EQ(call("GET", "cloud/conversations/" + id + "/messages/x").error().message,
            "This cloud conversation operation is not supported");
  EXPECT_EQ(call("GET", "cloud/conversations/conv-none").error().message, kConversationGone);
  EXPECT_EQ(call("PUT", "cloud/selection", {{"scope", "conversation"}, {"scope_id", "conv-none"}, {"role", "chat"}, {"mode", "local"}})
                .error().message,
            kNotSavedConversation);
}

TEST_F(CloudConversations, TitlesAreCut) {
  save_memo(json(R"({"id":"long","title":")" + std::string(150, 'x') + R"("})"));
  save_memo(json(R"({"id":"untitled"})"));
  with_conn([&](storage::Connection& c) -> core::Status {
    // A given title is cut at 200 characters. A blank one falls back to the memo's title, cut at
    // 120, so the 150 x's shrink to 120. With no memo title either, a fixed text is used.
    EXPECT_EQ(TRY(create_conversation(c, "m", std::string(300, 'a')))["title"].get<std::string>().size(), 200u);
    EXPECT_EQ(TRY(create_conversation(c, "long", "   "))["title"].get<std::string>().size(), 120u);
    EXPECT_EQ(TRY(create_conversation(c, "untitled", ""))["title"], "Recording conversation");
    return {};
  }).value();
  save_memo(json(R"({"id":"gone","title":"t","deleted_at":"2026-01-01T00:00:00+00:00"})"));
  EXPECT_EQ(with_conn([](storage::Connection& c) { return create_conversation(c, "gone", ""); }).error().message,
            "Restore this recording before starting a conversation");
}

TEST_F(CloudConversations, MessagesInOrderAndTheHistoryWindow) {
  // Inserted as 3, 1, 2, so the sorted result can only come from the ordinal. Execution text that
  // is not JSON loads as null and does not fail the whole list.
  add_message("c", "user", "three", 3, "not json");
  add_message("c", "assistant", "one", 1, R"({"mode":"cloud"})");
  add_message("c", "user", "two", 2);
  auto messages = with_conn([](storage::Connection& c) { return load_conversation_messages(c, "c"); }).value();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["content"], "one");
  EXPECT_EQ(messages[0]["execution"], json(R"({"mode":"cloud"})"));
  EXPECT_TRUE(messages[2]["execution"].is_null());

  // Ordinals 0 to 29 against a window of 24: the newest are kept and returned oldest first, so 30
  // - 24 = 6 makes m6 the first entry.
  for (int i = 0; i < 30; ++i) add_message("w", i % 2 ? "assistant" : "user", "m" + std::to_string(i), i);
  auto window = with_conn([](storage::Connection& c) { return recent_conversation_history(c, "w"); }).value();
  ASSERT_EQ(window.size(), 24u);
  EXPECT_EQ(window.front()["content"], "m6");
  EXPECT_EQ(window.back()["content"], "m29");

  // Going back from the newest: 9000 characters do not fit and are skipped without ending the
  // walk, 5000 fit, 2000 more make 7000, the system message is passed over, and the oldest 2000
  // would make 9000.
  add_message("b", "user", std::string(2000, 'c'), 1);
  add_message("b", "system", "skip me", 2);
  add_message("b", "user", std::string(2000, 'b'), 3);
  add_message("b", "user", std::string(5000, 'a'), 4);
  add_message("b", "user", std::string(9000, 'z'), 5);
  auto budget = with_conn([](storage::Connection& c) { return recent_conversation_history(c, "b"); }).value();
  ASSERT_EQ(budget.size(), 2u) << "the third would bring the total to 9000";
  EXPECT_EQ(budget[0]["content"].get<std::string>().size(), 2000u);
  EXPECT_EQ(budget[1]["content"].get<std::string>().size(), 5000u);
}

TEST(CloudExcerpts, ExcerptLinesAndTheirChoice) {
  const Excerpt e = segment_excerpt(json(R"({"id":4,"speaker":"S1","start":75,"text":"Hi"})"), Value::object());
  EXPECT_EQ(e.key, "excerpt:4");
  EXPECT_EQ(e.line, "[S4] (S1) 75.0s: Hi\n");
  // Without an id or a start the excerpt uses 0 for both, and the speaker map replaces the label
  // S1 with Dana.
  EXPECT_EQ(segment_excerpt(json(R"({"speaker":"S1","text":"x"})"), json(R"({"S1":"Dana"})")).line, "[S0] (Dana) 0.0s: x\n");

  std::vector<Value> segments;
  for (int i = 0; i < 10; ++i) segments.push_back({{"id", i}, {"text", i == 5 ? "the budget, the budget" : "other words"}});
  auto chosen = select_conversation_excerpts(segments, Value::object(), "What did we decide about the budget?");
  // The term "the" is found inside "other", so every segment scores; the budget line scores 4.
  ASSERT_EQ(chosen.size(), 10u);
}

TEST(CloudExcerpts, NeighboursWholeRecordingWordsAndTheBudget) {
  std::vector<Value> segments;
  for (int i = 0; i < 10; ++i) segments.push_back({{"id", i}, {"text", i == 5 ? "budget talk" : "nothing here"}});
  // Only segment 5 matches, and one neighbour on each side comes with it, giving 4, 5 and 6.
  auto around = select_conversation_excerpts(segments, Value::object(), "budget?");
  ASSERT_EQ(around.size(), 3u);
  EXPECT_EQ(around[0].segment_id, 4);
  EXPECT_EQ(around[2].segment_id, 6);
  // Some wordings select the whole recording. The test for them is a plain substring match:
  // "overall " contains "all " with its space, "overall." does not. A question without usable
  // terms also selects everything.
  EXPECT_EQ(select_conversation_excerpts(segments, Value::object(), "the whole budget").size(), 10u);
  EXPECT_EQ(select_conversation_excerpts(segments, Value::object(), "overall budget").size(), 10u) << "\"all \" is in it";
  EXPECT_EQ(select_conversation_excerpts(segments, Value::object(), "overall. budget").size(), 3u);
  EXPECT_EQ(select_conversation_excerpts(segments, Value::object(), "?!").size(), 10u);

  // A character budget holds even when the whole recording is asked for: 9000 and 8000 together
  // exceed it, so one of the two is left. Only the counts are checked, not which segment was kept.
  const std::vector<Value> big = {{{"id", 1}, {"text", std::string(20'000, 'a')}}, {{"id", 2}, {"text", "b"}}};
  EXPECT_EQ(select_conversation_excerpts(big, Value::object(), "all ").size(), 1u);
  const std::vector<Value> two = {{{"id", 1}, {"text", std::string(9'000, 'a')}}, {{"id", 2}, {"text", std::string(8'000, 'b')}}};
  EXPECT_EQ(select_conversation_excerpts(two, Value::object(), "all ").size(), 1u);
}

TEST(CloudExcerpts, SameManualSelection) {
  const Value current = json(R"({"connection_id":"c","connection_revision":"r","internal_model_id":"m","model_revision":"v"})");
  Value submitted = current;
  submitted["mode"] = "manual";
  EXPECT_TRUE(same_manual_selection(current, submitted));
  submitted["mode"] = "cloud";
  EXPECT_FALSE(same_manual_selection(current, submitted));
  // The revision is the number 1 on both sides and the mode is manual, yet the match is refused:
  // equal values are not enough when the revision is not a string.
  Value numbered = json(R"({"connection_id":"c","connection_revision":"r","internal_model_id":"m","model_revision":1})");
  Value numbered_submitted = numbered;
  numbered_submitted["mode"] = "manual";
  EXPECT_FALSE(same_manual_selection(numbered, numbered_submitted));
}

}  // namespace
}  // namespace cloud_ai
