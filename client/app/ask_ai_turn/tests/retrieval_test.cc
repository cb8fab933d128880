/*
 * Checks the search words taken from text, the fusion of rankings and the ranking of passages by
 * embeddings from a scripted local server. The fixture opens a workspace in a temporary folder,
 * saves one memo and starts the server. The tests pass that workspace's writer and the server's
 * handle to rank_material_items, then look at the server's request log, the stored
 * ask_ai_embedding rows and the turn's trace. The derived fixtures change only the server's
 * script, so the same call meets reordered, repeated or missing indexes.
 */
#include "ask_ai_turn/retrieval.h"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace ask_ai {
namespace {

using core::json::Value;
using llama_fixture::json;

// SetUp saves this memo and items() names it in each passage, because a passage whose memo is not
// in the workspace fails the ranking.
const std::string kMemo = "11111111-1111-4111-8111-111111111111";

TEST(Retrieval, LexicalTokens) {
  // A run of Chinese characters gives the whole run and each overlapping pair: four characters
  // make three pairs, so four tokens.
  EXPECT_EQ(lexical_tokens("预算会议"), (std::set<std::string>{"预算会议", "预算", "算会", "会议"}));
  EXPECT_EQ(lexical_tokens("Budget, 2026!"), (std::set<std::string>{"budget", "2026"}));
  // Pairs also form across what stands between two Chinese characters: the x and the spaces do not
  // keep the first and last character from pairing.
  EXPECT_EQ(lexical_tokens("预 x 算"), (std::set<std::string>{"预", "x", "算", "预算"}));
  EXPECT_TRUE(lexical_tokens("  ,. ").empty());
}

TEST(Retrieval, EmbeddingVectorChecks) {
  struct Case {
    Value v;
    // Null means the vector must be accepted.
    const char* error;
  } cases[] = {
      {Value("x"), "Embedding vector missing"},
      {Value::array({1.0, 2.0}), "Embedding dimensions changed; rebuild with the supported model"},
      {Value::array({1.0, "a", 1.0}), "Invalid embedding vector"},
      {Value::array({0.0, 0.0, 1e-5}), "Invalid embedding vector"},
      {Value::array({1, 0, 0}), nullptr},
  };
  // Three dimensions are expected. A vector of almost no length is refused like a non-number: 0,
  // 0, 1e-5 is not exactly zero and still fails.
  for (const auto& c : cases) {
    auto r = check_embedding_vector(c.v, 3);
    if (c.error) EXPECT_EQ(r.error().message, c.error) << c.v.dump();
    else EXPECT_TRUE(r) << c.v.dump();
  }
}

TEST(Retrieval, FusionTiesKeepMaterialOrder) {
  // Item 0 first in one ranking, item 1 first in the other: equal scores, material order kept.
  const std::vector<std::vector<size_t>> rankings{{0, 1, 2}, {1, 0}};
  // A place in a ranking is worth 1 / (60 + place), counted from 1. Items 0 and 1 each get 1/61 +
  // 1/62, item 2 gets 1/63, and item 3, which no ranking names, gets 0 but still appears, last.
  auto fused = fuse_rankings(4, rankings);
  EXPECT_EQ(fused.order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_DOUBLE_EQ(fused.scores[0], 1.0 / 61 + 1.0 / 62);
  EXPECT_DOUBLE_EQ(fused.scores[3], 0.0);
  // With the rankings swapped, item 1 is met first, yet item 0 still leads: the tie goes by item
  // number, not by the order of the rankings.
  const std::vector<std::vector<size_t>> reversed{{1, 0}, {0, 1}};
  EXPECT_EQ(fuse_rankings(2, reversed).order, (std::vector<size_t>{0, 1}));
}

class Ranking : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), Value{{"id", kMemo}}));
    fx.embedding_model("qwen3-embedding-0.6b", script());
    auto ready = ask_ai_runtime::await_runtime_ready(fx.host, "qwen3-embedding-0.6b",
                                                     std::make_shared<core::CancelFlag>(), false);
    ASSERT_TRUE(ready) << ready.error().message;
    // The fixture keeps the server, so the pointer that source() hands out stays valid for the
    // whole test.
    handle_.server.emplace(std::move(ready->server));
    handle_.restart = std::move(ready->restart);
    handle_.registry = &fx.host->registry();
  }
  // Called from SetUp and not from a constructor, so a derived fixture's override is the one used.
  virtual json script() const { return {{"embedding_dims", 1024}}; }
  TurnContext turn() {
    TurnContext t;
    t.run_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    t.cancel = std::make_shared<std::atomic<bool>>(false);
    // Counting the writes lets a test show that nothing was recorded.
    t.trace_writer = [this](const Value& trace) {
      ++trace_writes;
      last_trace = trace;
      return core::Status();
    };
    return t;
  }
  // The count shows whether ranking asked for a server at all. The version string is part of the
  // cache key, so tests that look up rows must use the same one.
  EmbeddingServerSource source() {
    return [this]() -> core::Result<EmbeddingServer> {
      ++server_requests;
      return EmbeddingServer{&handle_, "qwen3-embedding-v1", Value{{"runtime", "fake"}}};
    };
  }
  // Text lengths run 15, 16, 17 and so on, which gives neighbouring passages different vectors
  // from the scripted server. A suffix changes the text while id and digest stay the same.
  static std::vector<Value> items(size_t n, const std::string& suffix = "") {
    std::vector<Value> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(Value{{"id", "s" + std::to_string(i + 1)},
                          {"memo_id", kMemo},
                          {"kind", "transcript"},
                          {"source_digest", "d"},
                          {"text", "passage " + std::string(i, 'x') + " budget" + suffix}});
    return out;
  }
  // The inputs of every "/v1/embeddings" request the server received.
  std::vector<size_t> embedding_request_sizes() {
    // The log covers the whole test, so a second ranking's requests follow those of the first.
    std::vector<size_t> sizes;
    std::ifstream in(fx.root() / "models" / "qwen3-embedding-0.6b.gguf.requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto r = json::parse(line);
      if (r["path"] == "/v1/embeddings") sizes.push_back(r["body"]["input"].size());
    }
    return sizes;
  }
  // Counts the rows of all scopes together.
  size_t stored_rows() {
    auto locked = workspace_database::lock_writer(state_->writer());
    return workspace_database::list_records(locked.guard.connection(), "ask_ai_embedding")->size();
  }

  // Members are destroyed from the last to the first: the server handle goes before the host whose
  // registry it points to, and the workspace before its folder.
  llama_fixture::LlamaServerFixture fx;
  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
  ask_ai_runtime::ServerHandle handle_;
  int server_requests = 0;
  int trace_writes = 0;
  Value last_trace;
};

TEST_F(Ranking, NineItemsAreEmbeddedInEightAndOneAndARepeatEmbedsOnlyTheQuery) {
  auto t = turn();
  auto ranked = rank_material_items(t, state_->writer(), source(), items(9), "budget", "scope-a");
  ASSERT_TRUE(ranked) << ranked.error().message;
  EXPECT_EQ(ranked->size(), 9u);
  // A batch holds at most eight passages, so nine make requests of 8 and 1; the other request of 1
  // is the query.
  EXPECT_EQ(embedding_request_sizes(), (std::vector<size_t>{8, 1, 1}));
  // The trace lists the passage batches only; the query's request is not among them.
  ASSERT_EQ(t.trace["calls"].size(), 2u);
  EXPECT_EQ(t.trace["calls"][1]["source_ids"], Value::array({"s9"}));
  EXPECT_EQ(t.trace["steps"][0]["stage"], "retrieval");
  EXPECT_EQ(t.trace["steps"][1]["data"]["cache_hits"], 0);
  EXPECT_EQ(stored_rows(), 9u);

  auto again = turn();
  ASSERT_TRUE(rank_material_items(again, state_->writer(), source(), items(9), "budget", "scope-a"));
  // One more request, for the query alone, as all nine vectors come from the stored rows.
  EXPECT_EQ(embedding_request_sizes(), (std::vector<size_t>{8, 1, 1, 1}));
  EXPECT_EQ(again.trace["steps"][1]["data"]["cache_hits"], 9);
  EXPECT_FALSE(again.trace.contains("calls"));

  // Changed texts get new keys; the scope's old rows go, another scope's stay.
  ASSERT_TRUE(rank_material_items(again, state_->writer(), source(), items(2), "budget", "scope-b"));
  auto edited = turn();
  ASSERT_TRUE(rank_material_items(edited, state_->writer(), source(), items(3, " edited"), "budget", "scope-a"));
  // The nine rows of scope-a gave way to three edited ones, and the two of scope-b remain: 3 + 2 =
  // 5.
  EXPECT_EQ(stored_rows(), 5u);
}

class ReorderedRanking : public Ranking {
 protected:
  json script() const override { return {{"embedding_dims", 1024}, {"embeddings_reversed", true}}; }
};

// Each vector is stored for the input its index names, as the server answered it in another order.
TEST_F(ReorderedRanking, EmbeddingsAnsweredOutOfOrderAreTakenByTheirIndex) {
  auto t = turn();
  // Kept in a variable because the cache keys are computed from the same items below.
  const auto listed = items(9);
  auto ranked = rank_material_items(t, state_->writer(), source(), listed, "budget", "scope-a");
  ASSERT_TRUE(ranked) << ranked.error().message;
  auto locked = workspace_database::lock_writer(state_->writer());
  for (const Value& item : listed) {
    auto stored = workspace_database::find_record(locked.guard.connection(), "ask_ai_embedding",
                                                  embedding_cache_key("qwen3-embedding-v1", "scope-a", item));
    // The first half says that the lookup worked, the second that a row was found.
    ASSERT_TRUE(stored && *stored) << item["id"];
    // The server's vector of a text: element d is (length + d) mod 7 over 7.
    const size_t length = item["text"].get<std::string>().size();
    // Passage s2 has 16 characters, so its element 0 is 2/7. Taken by position from a reversed
    // batch of eight it would hold the vector of s7, whose 21 characters give 0.
    const Value& vector = (**stored)["vector"];
    ASSERT_EQ(vector.size(), 1024u);
    for (size_t d : {0u, 1u, 5u})
      EXPECT_DOUBLE_EQ(vector[d].get<double>(), static_cast<double>((length + d) % 7) / 7.0) << item["id"];
  }
}

class RepeatedIndexRanking : public Ranking {
 protected:
  // When two answers name the same input, some other input is left without a vector, so the batch
  // cannot be complete.
  json script() const override { return {{"embedding_dims", 1024}, {"embeddings_index_repeated", true}}; }
};

class MissingIndexRanking : public Ranking {
 protected:
  json script() const override { return {{"embedding_dims", 1024}, {"embeddings_index_missing", true}}; }
};

// Without its index no vector can be tied to its passage.
TEST_F(MissingIndexRanking, EmbeddingsWithoutTheirIndexAreRefusedAndNothingIsStored) {
  auto t = turn();
  const auto listed = items(3);
  auto ranked = rank_material_items(t, state_->writer(), source(), listed, "budget", "scope-a");
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().message, "Embedding batch incomplete");
  // The batch is checked before anything is saved, so a refusal leaves no row behind.
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(RepeatedIndexRanking, EmbeddingsThatNameOneInputTwiceAreRefusedAndNothingIsStored) {
  auto t = turn();
  const auto listed = items(9);
  auto ranked = rank_material_items(t, state_->writer(), source(), listed, "budget", "scope-a");
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().message, "Embedding batch incomplete");
  auto locked = workspace_database::lock_writer(state_->writer());
  for (const Value& item : listed) {
    auto stored = workspace_database::find_record(locked.guard.connection(), "ask_ai_embedding",
                                                  embedding_cache_key("qwen3-embedding-v1", "scope-a", item));
    // A lookup that fails is told apart from one that works and finds no row; only the second
    // proves that nothing was stored.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << item["id"];
  }
}

TEST_F(Ranking, AnEmptyListAsksForNoServerAndRecordsNothing) {
  auto t = turn();
  auto ranked = rank_material_items(t, state_->writer(), source(), {}, "q", "scope");
  ASSERT_TRUE(ranked);
  EXPECT_TRUE(ranked->empty());
  // Ranking returns before it asks for the server or writes the trace.
  EXPECT_EQ(server_requests, 0);
  EXPECT_EQ(trace_writes, 0);
}

TEST_F(Ranking, AnItemWhoseRecordingWentIsNotStored) {
  auto t = turn();
  auto list = items(2);
  // No such memo was saved. One passage like this fails the whole ranking, though the first
  // passage's memo exists.
  list[1]["memo_id"] = "22222222-2222-4222-8222-222222222222";
  auto ranked = rank_material_items(t, state_->writer(), source(), list, "budget", "scope");
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().message, "A recording source is no longer available");
}

TEST_F(Ranking, ACancelledTurnStopsBeforeTheModel) {
  auto t = turn();
  // The flag is set before the call, so the ranking must notice it before it asks for the server.
  t.cancel->store(true);
  auto ranked = rank_material_items(t, state_->writer(), source(), items(1), "q", "scope");
  EXPECT_EQ(ranked.error().message, kStoppedByUser);
  EXPECT_EQ(server_requests, 0);
}

}  // namespace
}  // namespace ask_ai
