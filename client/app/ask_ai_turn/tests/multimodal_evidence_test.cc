/*
 * Ranks evidence items against a query through a fake embedding server and checks the order, the
 * stored vectors and the trace. SetUp opens a workspace in a temporary folder, saves the memo the
 * items refer to and starts the server; source() then hands that running server to the ranking and
 * counts how often it is asked for. Results are judged from the returned item indexes, the
 * server's own request log, the embedding rows in the database and the trace kept on the turn.
 */
#include "ask_ai_turn/multimodal_evidence.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace ask_ai_multimodal {
namespace multimodal_ranking_test {

using core::json::Value;
using llama_fixture::json;

const std::string kMemo = "11111111-1111-4111-8111-111111111111";

class SupplementaryRanking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), Value{{"id", kMemo}}));
    // The experimental model's own start-up belongs to the runtime; any embedding server of 768
    // dimensions serves the ranking.
    fx.embedding_model("qwen3-embedding-0.6b", {{"embedding_dims", 768}});
    auto ready = ask_ai_runtime::await_runtime_ready(fx.host, "qwen3-embedding-0.6b", std::make_shared<core::CancelFlag>(), false);
    ASSERT_TRUE(ready) << ready.error().message;
    handle_.server.emplace(std::move(ready->server));
    handle_.restart = std::move(ready->restart);
    handle_.registry = &fx.host->registry();
  }
  ask_ai::TurnContext turn() {
    ask_ai::TurnContext t;
    t.run_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    t.cancel = std::make_shared<std::atomic<bool>>(false);
    t.trace_writer = [](const Value&) { return core::Status(); };
    return t;
  }
  MultimodalServerSource source() {
    // Hands out a pointer to the fixture's own handle, so repeated rankings share one server.
    // Counting the requests lets a test prove that no server was asked for.
    return [this](bool with_media) -> core::Result<MultimodalEmbeddingServer> {
      ++server_requests;
      media_requested = with_media;
      return MultimodalEmbeddingServer{&handle_, Value{{"id", "embeddinggemma-2"}}, std::string(64, 'b'),
                                       Value{{"runtime", "fake"}}};
    };
  }
  // Texts whose lengths differ by 7 get the same vector from the stand-in server.
  static std::vector<Value> items(const std::vector<std::string>& texts) {
    std::vector<Value> out;
    for (size_t i = 0; i < texts.size(); ++i)
      out.push_back(Value{{"id", "s" + std::to_string(i + 1)}, {"memo_id", kMemo}, {"canonical_id", kMemo},
                          {"kind", "transcript"}, {"text", texts[i]}});
    return out;
  }
  // Reads the fake server's request log, one JSON object per line, and keeps the inputs of
  // embedding calls in log order. It starts from the top every time, so counts add up over a whole
  // test.
  std::vector<json> embedding_inputs() {
    std::vector<json> out;
    std::ifstream in(fx.root() / "models" / "qwen3-embedding-0.6b.gguf.requests.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (auto r = json::parse(line); r["path"] == "/v1/embeddings") out.push_back(r["body"]["input"]);
    return out;
  }
  size_t stored_rows() {
    auto locked = workspace_database::lock_writer(state_->writer());
    return workspace_database::list_records(locked.guard.connection(), std::string(kMultimodalEmbeddingKind))->size();
  }

  // Members are destroyed in reverse order: the handle goes before the fixture whose registry it
  // points to, and the workspace goes before its temporary folder.
  llama_fixture::LlamaServerFixture fx;
  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
  ask_ai_runtime::ServerHandle handle_;
  int server_requests = 0;
  bool media_requested = false;
};

TEST_F(SupplementaryRanking, NoItemsNeedNoServerAndRecordNothing) {
  auto t = turn();
  auto ranked = rank_supplementary_evidence(t, state_->writer(), source(), {}, {}, "q", "scope");
  ASSERT_TRUE(ranked);
  EXPECT_TRUE(ranked->empty());
  EXPECT_EQ(server_requests, 0);
  EXPECT_FALSE(t.trace.contains("steps"));
}

TEST_F(SupplementaryRanking, MediaGoInAsMediaTiesKeepItemOrderAndARepeatEmbedsOnlyTheQuery) {
  // The query text is 32 characters long with its prefix and "ab"; texts of the same length mod 7
  // tie with it at similarity 1.
  const std::string query = "ab";
  const size_t query_length = kMultimodalQueryPrefix.size() + query.size();
  // Returns filler that brings prefix plus text to the given total. Without the check, a total
  // shorter than the prefix would wrap around to a huge unsigned length.
  auto with_length = [](size_t total) {
    return std::string(total > kMultimodalTextPrefix.size() ? total - kMultimodalTextPrefix.size() : 0, 'x');
  };
  // With the 32-character query the full texts are 33, 32 and 39 long, leaving 5, 4 and 4 when
  // divided by 7. Items 1 and 2 therefore tie with the query and item 0 does not.
  auto list = items({with_length(query_length + 1), with_length(query_length), with_length(query_length + 7)});
  ask_ai_media::MediaView view{Value{{"id", "s4"}, {"kind", "audio"}, {"canonical_id", kMemo}, {"view_id", "v"}},
                               std::make_shared<const std::string>("RIFF"), "audio/wav", 1.0};
  list.push_back(view.receipt);
  auto t = turn();
  auto ranked = rank_supplementary_evidence(t, state_->writer(), source(), list, {view}, query, "scope-a");
  ASSERT_TRUE(ranked) << ranked.error().message;
  ASSERT_EQ(ranked->size(), 4u);
  EXPECT_EQ((*ranked)[0], 1u);
  EXPECT_EQ((*ranked)[1], 2u);
  EXPECT_TRUE(media_requested);
  const auto inputs = embedding_inputs();
  // Three texts, the audio and, last, the query. The trace lists only four calls and the database
  // holds only four rows, because the query is in neither.
  ASSERT_EQ(inputs.size(), 5u);
  EXPECT_EQ(inputs[3][0]["content"][0]["type"], "input_audio");
  EXPECT_EQ(inputs[0][0], std::string(kMultimodalTextPrefix) + with_length(query_length + 1));
  EXPECT_EQ(inputs[4][0], std::string(kMultimodalQueryPrefix) + query);
  EXPECT_EQ(t.trace["calls"].size(), 4u);
  EXPECT_EQ(t.trace["calls"][3]["input_kind"], "audio");
  EXPECT_EQ(stored_rows(), 4u);

  auto again = turn();
  ASSERT_TRUE(rank_supplementary_evidence(again, state_->writer(), source(), list, {view}, query, "scope-a"));
  // One more than the five before: the four item vectors come from the database and only the query
  // is embedded again.
  EXPECT_EQ(embedding_inputs().size(), 6u);
  EXPECT_EQ(again.trace["steps"][1]["data"]["cache_hits"], 4);

  // A smaller set over the same scope drops the rows it no longer uses; another scope keeps its own.
  ASSERT_TRUE(rank_supplementary_evidence(again, state_->writer(), source(), items({"other"}), {}, query, "scope-b"));
  ASSERT_TRUE(rank_supplementary_evidence(again, state_->writer(), source(), {list[0]}, {}, query, "scope-a"));
  // Scope-a shrinks from four rows to the one for list[0] and scope-b keeps its one, which makes
  // two.
  EXPECT_EQ(stored_rows(), 2u);
}

// The trace on disk holds each embedding call as soon as it is recorded, so a run cut short
// after it still shows the call. The program's trace writer takes the workspace writer itself
// (after the trace store's lock): it is never called with the writer held, which would hang.
TEST_F(SupplementaryRanking, EachEmbeddingCallIsWrittenToTheTraceWhenItIsRecorded) {
  auto t = turn();
  std::vector<size_t> written_calls;
  bool written_inside_the_writer = false;
  t.trace_writer = [&](const Value& trace) {
    const Value& calls = core::json::member(trace, "calls");
    written_calls.push_back(calls.is_array() ? calls.size() : 0);
    // Once true the flag stays true, so a single write made with the writer held is enough to fail
    // the test.
    written_inside_the_writer = written_inside_the_writer || state_->writer().held_by_this_thread();
    return core::Status();
  };
  ASSERT_TRUE(rank_supplementary_evidence(t, state_->writer(), source(), items({"first", "second"}), {}, "q", "scope"));
  // Looks for the sizes 1 and 2 without comparing the whole list, since the trace may also be
  // written at other moments.
  for (size_t calls : {1u, 2u})
    EXPECT_NE(std::find(written_calls.begin(), written_calls.end(), calls), written_calls.end())
        << "no trace was written holding " << calls << " call(s)";
  EXPECT_FALSE(written_inside_the_writer);
}

TEST_F(SupplementaryRanking, AStoppedTurnEndsBeforeTheModel) {
  auto t = turn();
  t.cancel->store(true);
  auto ranked = rank_supplementary_evidence(t, state_->writer(), source(), items({"a"}), {}, "q", "scope");
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().message, "Stopped by user");
  // The server has been running since SetUp, so an empty log shows that the stop came before any
  // embedding request.
  EXPECT_TRUE(embedding_inputs().empty());
}

}  // namespace multimodal_ranking_test
}  // namespace ask_ai_multimodal
