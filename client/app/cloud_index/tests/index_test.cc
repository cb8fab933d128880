/*
 * Drives the cloud index from request to database row, with a loopback server playing the
 * embedding and chat services. A typical test adds a memo, enables retrieval, builds, then asks a
 * question through query_index or submit_run and looks at the answer, the requests sent and the
 * stored rows. A confirmation has to be read after the last change to the recording or its
 * settings, because it carries their hashes. Changes in mid-flight are staged from server
 * handlers, a journal sink or a database trigger. The closing suites test excerpt selection and
 * reply parsing without a recording.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_ai/tests/cloud_fixture.h"
#include "cloud_index/build.h"
#include "cloud_index/identity.h"
#include "cloud_index/query.h"
#include "cloud_index/requests.h"
#include "cloud_index/runs.h"
#include "cloud_index/status.h"
#include "cloud_ai/turn.h"
#include "cloud_index/store.h"
#include "core/journal.h"
#include "core/uuid.h"

namespace cloud_index::index_tests {
namespace {

using core::json::Value;
using vtest::json;

// Vectors of the chunks the fake service embeds: the text's chunk number -> its vector.
using VectorOf = std::function<std::vector<double>(const std::string& text, size_t call)>;

// The server runs its handlers on its own threads, which is why the call counter is atomic. The
// on_request_ hook is a plain function object, so a test should set or clear it only while no
// embedding request is in flight.
class CloudIndex : public cloud_ai::testing_fixture::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    add_embedding_model();
    // The vector (3, 4) has length 5, so its unit form is (0.6, 0.8) and tests can compare stored
    // vectors exactly.
    serve_vectors([](const std::string&, size_t) { return std::vector<double>{3, 4}; });
  }

  void add_embedding_model() {
    const Value c = call("POST", "cloud/connections",
                         {{"name", "Embed"}, {"protocol", "openai-embeddings"}, {"base_url", server_.url("/v1")},
                          {"api_key", cloud_ai::testing_fixture::kPlantedKey}});
    const std::string connection = c["connections"].back()["id"];
    const Value m = call("POST", "cloud/models",
                         {{"connection_id", connection}, {"name", "Embed model"}, {"model_id", "embed-1"},
                          {"capabilities", Value::array({"embeddings"})}});
    // The new model is taken to be the last in the list, so this relies on models being appended.
    // choose_for needs model_ and must run after this.
    model_ = m["models"].back()["id"];
  }
  void choose_for(const std::string& memo_id) {
    // Writes the verified state and the recording's selection straight into the configuration,
    // which spares the tests a verification request that would be recorded by the server and
    // counted among the embedding calls.
    with_conn([&](storage::Connection& conn) -> core::Status {
      Value cfg = TRY(cloud_ai::load_cloud_config(conn));
      for (Value& entry : cfg["models"])
        if (entry["id"] == model_) entry["verified"]["embeddings"] = {{"state", "verified"}, {"at", "2026-01-01T00:00:00Z"}};
      cfg["selections"]["memos"][memo_id]["embeddings"] = {{"mode", "cloud"}, {"model_id", model_}};
      return cloud_ai::save_cloud_config(conn, cfg);
    }).value();
  }
  // One POST /v1/embeddings handler: each input text gets `vector_of(text, call)`.
  void serve_vectors(VectorOf vector_of) {
    server_.handle("POST", "/v1/embeddings", [this, vector_of](const httplib::Request& req, httplib::Response& res) {
      // The count runs over the whole test, starts at 0 and is not reset when serve_vectors
      // installs another handler. Tests that single out one call by number depend on this.
      const size_t call_number = embedding_calls_++;
      // Runs before the reply is made, so whatever the hook changes happens while the client is
      // still waiting for its vectors.
      if (on_request_) on_request_(call_number);
      const Value body = json(req.body);
      Value data = Value::array();
      for (size_t i = 0; i < body["input"].size(); ++i) {
        Value vector = Value::array();
        for (double x : vector_of(body["input"][i].get<std::string>(), call_number)) vector.push_back(x);
        // The index ties a vector to its input position; the client checks it, as the reply tests
        // at the end show.
        data.push_back(Value{{"embedding", std::move(vector)}, {"index", i}});
      }
      res.set_content(core::json::write_compact(Value{{"data", std::move(data)}}), "application/json");
    });
  }
  // Segment i starts at i seconds and reads "chunk i", which lets a test recognise it in a request
  // body. In these tests one such segment becomes one chunk, so the segment count is also the
  // chunk count. The embedding model is chosen here, but retrieval stays off until enable is
  // called.
  void add_memo(const std::string& id, size_t segments) {
    Value list = Value::array();
    for (size_t i = 0; i < segments; ++i)
      list.push_back(Value{{"id", i}, {"start", static_cast<double>(i)}, {"end", i + 1.0}, {"speaker", "A"},
                           {"text", "chunk " + std::to_string(i)}});
    save_memo(Value{{"id", id}, {"title", "T"}, {"status", "ready"}, {"revision", 1}, {"segments", std::move(list)}});
    choose_for(id);
  }
  core::Result<Value> request(std::string_view method, std::string_view path, const Value& body = Value::object(),
                              std::string_view query = "") {
    return handle_index_request(app_, path, method, body, query);
  }
  // The confirmation the page sends back after the preview.
  Value confirmation(const std::string& memo_id, std::string_view purpose = "index") {
    // Fetched anew on each call, so the hashes and revisions are those of this moment. A test that
    // wants a stale confirmation has to alter a member afterwards.
    const Value preview = request("GET", "cloud/index-preview", Value::object(), "memo_id=" + memo_id).value();
    const Value& d = preview["destination"];
    return Value{{"mode", "manual"},
                 {"connection_id", d["connection_id"]},
                 {"connection_revision", d["connection_revision"]},
                 {"internal_model_id", d["internal_model_id"]},
                 {"model_revision", d["model_revision"]},
                 {"media", "text"},
                 {"role", "embeddings"},
                 {"purpose", std::string(purpose)},
                 {"source_hash", preview["source_hash"]},
                 {"policy_hash", preview["policy_hash"]},
                 {"redaction_enabled", preview["redaction_enabled"]}};
  }
  core::Result<Value> build(const std::string& memo_id, std::string run_id = core::new_uuid_v4()) {
    // Stored before the request goes out, because a hook may need the id to cancel the build while
    // it is still running.
    last_run_ = run_id;
    return request("POST", "cloud/indexes/" + memo_id + "/build",
                   Value{{"run_id", run_id}, {"cloud_embedding_submission", confirmation(memo_id)}});
  }
  void enable(const std::string& memo_id) {
    // A failed ASSERT leaves only this helper; the calling test goes on and would then fail at its
    // build.
    ASSERT_TRUE(request("PUT", "cloud/indexes/" + memo_id + "/preference", Value{{"enabled", true}}));
  }
  // Gives the number of texts in each embedding request, in the order the server recorded them.
  // Questions count as well as builds, so a test can compare the length of the list before and
  // after a refused query.
  std::vector<size_t> embedding_batch_sizes() {
    std::vector<size_t> sizes;
    for (const auto& r : server_.requests())
      if (r.path == "/v1/embeddings") sizes.push_back(json(r.body)["input"].size());
    return sizes;
  }
  int64_t count(std::string_view sql) {
    return with_conn([&](storage::Connection& c) { return c.query_int64(sql); }).value();
  }
  // A conversation about the recording with a reviewed cloud chat model, and the arguments of a
  // question that asks the recording's current index.
  struct IndexedConversation {
    std::string conversation;
    Value submission;
    Value arguments;
  };
  // Call this after a finished build, since the active generation is copied from its status into
  // both the arguments and the confirmation. The chat destination and the embedding destination
  // are confirmed separately: submission covers the first, and the confirmation with purpose
  // "query" covers the second.
  IndexedConversation indexed_conversation(const std::string& memo_id, const Value& status) {
    const std::string chat_model = add_model(R"(["chat"])");
    IndexedConversation out;
    out.conversation = call("POST", "cloud/conversations", {{"memo_id", memo_id}})["conversation"]["id"];
    const Value chosen =
        call("PUT", "cloud/conversations/" + out.conversation + "/selection", {{"mode", "cloud"}, {"model_id", chat_model}});
    const Value& d = chosen["resolved"]["destination"];
    out.submission = Value{{"mode", "manual"}, {"connection_id", d["connection_id"]}, {"connection_revision", d["connection_revision"]},
                           {"internal_model_id", d["internal_model_id"]}, {"model_revision", d["model_revision"]}};
    Value confirm = confirmation(memo_id, "query");
    confirm["index_generation"] = status["active_generation"];
    out.arguments = Value{{"use_cloud_index", true}, {"cloud_index_generation", status["active_generation"]},
                          {"cloud_embedding_submission", confirm}};
    return out;
  }

  std::string model_;
  std::string last_run_;
  std::atomic<size_t> embedding_calls_{0};
  std::function<void(size_t)> on_request_;
};

// Imitates a process that stopped in the middle of a build. One finished build is left beside the
// staged rows, so the test shows that recovery removes only the unfinished work.
TEST_F(CloudIndex, TheTableScriptIsIdempotentAndNoBuildSurvivesAReopening) {
  add_memo("m1", 3);
  enable("m1");
  ASSERT_TRUE(build("m1"));
  with_conn([](storage::Connection& c) -> core::Status {
    TRY(c.exec("INSERT INTO cloud_index_generations(id,memo_id,status,payload) VALUES('staged','m1','staging','{}');"
               "INSERT INTO cloud_index_chunks(generation_id,ordinal,payload) VALUES('staged',0,'{}');"
               "UPDATE cloud_index_state SET building_run='r2' WHERE memo_id='m1';"
               "INSERT INTO cloud_index_runs(id,memo_id,payload,created_at) VALUES('r2','m1','{\"status\":\"running\"}','x');"));
    // Run twice in a row: the second run must neither fail on existing tables nor touch what the
    // first one left.
    TRY(create_tables(c));
    return create_tables(c);
  }).value();
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations WHERE status='staging'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_chunks WHERE generation_id='staged'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations WHERE status='complete'"), 1);
  // The finished build's run is already complete and therefore outside the statuses the script
  // rewrites; only r2 becomes interrupted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_runs WHERE json_extract(payload,'$.status')='interrupted'"), 1);
  const Value status = request("GET", "cloud/indexes", Value::object(), "memo_id=m1").value();
  EXPECT_EQ(status["building_run"], nullptr);
  EXPECT_EQ(status["state"], "ready");
}

TEST_F(CloudIndex, FiftyChunksGoOutInThreeRequestsAndPublishOneGeneration) {
  add_memo("m1", 50);
  enable("m1");
  auto status = build("m1");
  ASSERT_TRUE(status) << status.error().message;
  // The batches hold at most 24 texts here, so 50 chunks split into 24, 24 and a rest of 2. The
  // run's counters below must agree with these three requests.
  EXPECT_EQ(embedding_batch_sizes(), (std::vector<size_t>{24, 24, 2}));
  EXPECT_EQ((*status)["state"], "ready");
  EXPECT_EQ((*status)["ready"], true);
  EXPECT_EQ((*status)["building_run"], nullptr);
  EXPECT_EQ((*status)["index"]["chunk_count"], 50);
  EXPECT_EQ((*status)["index"]["dimensions"], 2);
  // The status goes to the front end, so the destination in it must not carry the reference to the
  // stored key.
  EXPECT_FALSE((*status)["destination"].contains("key_ref"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_chunks"), 50);
  const Value& run = (*status)["runs"][0];
  EXPECT_EQ(run["status"], "complete");
  EXPECT_EQ(run["transmission"], "sent");
  EXPECT_EQ(run["send_attempts"], 3);
  EXPECT_EQ(run["sent_responses"], 3);
  EXPECT_EQ(run["indexed_chunks"], 50);
  // Vectors are stored at unit length: (3, 4) becomes (0.6, 0.8).
  const std::string chunk = with_conn([](storage::Connection& c) -> core::Result<std::string> {
                              // Ordinal 7 falls inside the first batch. Its text shows the form a
                              // chunk is embedded in: segment id, speaker, start time, then the
                              // words and a line break.
                              auto st = TRY(c.prepare("SELECT payload FROM cloud_index_chunks WHERE ordinal=7"));
                              TRY(st.step());
                              return st.text(0);
                            }).value();
  EXPECT_EQ(json(chunk)["vector"], json("[0.6,0.8]"));
  EXPECT_EQ(json(chunk)["text"], "[S7] (A) 7.0s: chunk 7\n");
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.headers.find("Authorization")->second, std::string("Bearer ") + cloud_ai::testing_fixture::kPlantedKey);
  // The key has to reach the service in the header, but its plain text must not appear anywhere in
  // the database bytes.
  EXPECT_EQ(database_bytes().find(cloud_ai::testing_fixture::kPlantedKey), std::string::npos);
  // A second build replaces the first: still exactly one generation.
  ASSERT_TRUE(build("m1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations"), 1);
}

TEST_F(CloudIndex, RefusalsComeBeforeAnythingIsSentOrWritten) {
  add_memo("m1", 3);
  // The other confirmations are current, so this case differs from a valid request only in its
  // source hash and can be refused for no other reason.
  Value stale = confirmation("m1");
  stale["source_hash"] = "0000";
  struct Case {
    std::string name;
    Value body;
    bool enabled;
    std::string error;
  } cases[] = {
      {"no run id", Value{{"cloud_embedding_submission", confirmation("m1")}}, true, "Provide a new build run identifier"},
      {"bad run id", Value{{"run_id", "not-a-uuid"}, {"cloud_embedding_submission", confirmation("m1")}}, true,
       "Invalid build run identifier"},
      {"switched off", Value{{"run_id", core::new_uuid_v4()}, {"cloud_embedding_submission", confirmation("m1")}}, false,
       "Enable advanced cloud retrieval for this recording before building an index"},
      {"stale confirmation", Value{{"run_id", core::new_uuid_v4()}, {"cloud_embedding_submission", stale}}, true,
       "Review the current transcript scope, embedding destination and protection state before building"},
  };
  for (const auto& c : cases) {
    // Sets the switch before each case, so that no case depends on where the one before it left
    // the switch.
    ASSERT_TRUE(request("PUT", "cloud/indexes/m1/preference", Value{{"enabled", c.enabled}}));
    auto answer = request("POST", "cloud/indexes/m1/build", c.body);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message, c.error) << c.name;
  }
  EXPECT_TRUE(embedding_batch_sizes().empty());
  // A refusal must come before the run row is inserted. Otherwise a refused request would show up
  // in the run list and use up its run id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations"), 0);

  // The text "true" is not taken for the boolean; accepting it would let a badly typed request
  // switch retrieval on.
  auto text_on = request("PUT", "cloud/indexes/m1/preference", Value{{"enabled", "true"}});
  ASSERT_FALSE(text_on);
  EXPECT_EQ(text_on.error().message, kNeedOnOff);
  auto no_memo = request("GET", "cloud/indexes");
  ASSERT_FALSE(no_memo);
  EXPECT_EQ(no_memo.error().message, kChooseOneRecording);
  // An id of 129 characters gets the same answer as a missing one and is not looked up as an
  // unknown recording.
  auto long_id = request("GET", "cloud/indexes", Value::object(), "memo_id=" + std::string(129, 'm'));
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().message, kChooseOneRecording);
  auto three = request("GET", "cloud/indexes/m1");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message, kUnsupportedIndexOperation);
  // Trashing comes last because the recording refuses index requests from here on, which would
  // hide the errors checked above.
  trash("m1");
  auto trashed = request("GET", "cloud/indexes", Value::object(), "memo_id=m1");
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().message, kRestoreFirst);
}

// Thirty chunks make two requests, 24 and 6, so the first build uses calls 0 and 1 and the second
// begins at call 2. That is the call the hook below waits for.
TEST_F(CloudIndex, ACancelledBuildKeepsThePreviousGeneration) {
  add_memo("m1", 30);
  enable("m1");
  const Value first = build("m1").value();
  const Value generation = first["active_generation"];
  on_request_ = [this](size_t call) {
    if (call != 2) return;  // the first request of the second build
    // The cancel arrives on the server's thread while the build waits for its reply, so the test
    // also depends on the build leaving the app usable during a send.
    const Value cancelled = request("POST", "cloud/indexes/m1/cancel", Value{{"run_id", last_run_}}).value();
    EXPECT_EQ(cancelled["accepted"], true);
  };
  auto second = build("m1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kRunRemoved);
  const Value status = request("GET", "cloud/indexes", Value::object(), "memo_id=m1").value();
  EXPECT_EQ(status["active_generation"], generation);
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["building_run"], nullptr);
  EXPECT_EQ(status["runs"][0]["status"], "cancelled");
  EXPECT_EQ(status["runs"][0]["invalidated"], true);
  // The request had left when the cancel was recorded, but no reply had been counted yet, so the
  // run can claim neither that it was sent nor that it was not.
  EXPECT_EQ(status["runs"][0]["transmission"], "uncertain");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations"), 1);
  // The 30 chunks are those of the first build. Nothing from the cancelled one may remain beside
  // them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_chunks"), 30);
}

TEST_F(CloudIndex, AChangeOfDimensionsBetweenBatchesKeepsThePreviousIndex) {
  add_memo("m1", 30);
  enable("m1");
  const Value generation = build("m1").value()["active_generation"];
  // Calls 0 and 1 belonged to the first build, so call 3 is the second batch of the second build.
  // Call 2 answers with two dimensions and call 3 with three, which makes the mismatch appear
  // between batches and not within one reply.
  serve_vectors([](const std::string&, size_t call) {
    return call == 3 ? std::vector<double>{1, 2, 3} : std::vector<double>{3, 4};
  });
  auto second = build("m1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "The embedding model changed dimensions between batches; prior index retained");
  const Value status = request("GET", "cloud/indexes", Value::object(), "memo_id=m1").value();
  EXPECT_EQ(status["active_generation"], generation);
  EXPECT_EQ(status["runs"][0]["status"], "failed");
  // The caller gets the precise reason, while the run row keeps the general text for an incomplete
  // run.
  EXPECT_EQ(status["runs"][0]["error"], kIncompleteRunError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_generations"), 1);
}

TEST_F(CloudIndex, AnEditedTranscriptMakesTheIndexStale) {
  add_memo("m1", 3);
  enable("m1");
  ASSERT_TRUE(build("m1"));
  Value memo = load_memo("m1");
  memo["segments"][0]["text"] = "edited";
  // Saving the edited text changes the source hash, and that alone makes the saved binding stale.
  // No build is started by the edit.
  save_memo(memo);
  const Value status = request("GET", "cloud/indexes", Value::object(), "memo_id=m1").value();
  EXPECT_EQ(status["state"], "stale");
  EXPECT_EQ(status["stale_reason"], kBindingStale);
  ASSERT_TRUE(request("PUT", "cloud/indexes/m1/preference", Value{{"enabled", false}}));
  const Value off = request("GET", "cloud/indexes", Value::object(), "memo_id=m1").value();
  // Switched off wins over stale in the reported state. The index itself is kept, as the next
  // check shows, until the explicit DELETE removes it and its chunks.
  EXPECT_EQ(off["state"], "disabled");
  EXPECT_TRUE(off["index"].is_object());
  const Value cleared = request("DELETE", "cloud/indexes/m1").value();
  EXPECT_EQ(cleared["index"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_index_chunks"), 0);
}

// Seven chunks compete for six places. Chunk 1 scores 0.1 and falls out; the rest come back by
// ordinal, not by score.
TEST_F(CloudIndex, AQueryReturnsAtMostSixExcerptsInTranscriptOrder) {
  add_memo("m1", 7);
  enable("m1");
  const double scores[] = {0.9, 0.1, 0.8, 0.8, 0.7, 0.6, 0.5};
  serve_vectors([&](const std::string& text, size_t) {
    // The question embeds as (1, 0) and a chunk as (s, sqrt(1 - s * s)), which already has unit
    // length. Their dot product is therefore s itself: with s = 0.8 the chunk is (0.8, 0.6) and
    // scores 0.8.
    if (!text.starts_with("[S")) return std::vector<double>{1, 0};  // the question
    // Reads one digit after "[S", so this handler works only for segment ids 0 to 9.
    const double s = scores[text[2] - '0'];
    return std::vector<double>{s, std::sqrt(1 - s * s)};
  });
  const Value status = build("m1").value();
  Value confirm = confirmation("m1", "query");
  // A confirmation for a question must also name the generation it was given for; the preview
  // values alone do not fix that.
  confirm["index_generation"] = status["active_generation"];
  const Value question_request{{"cloud_index_generation", status["active_generation"]}, {"cloud_embedding_submission", confirm}};
  auto result = query_index(app_, load_memo("m1"), "when?", "answer-1", question_request, nullptr);
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::string> ids;
  for (const auto& e : result->excerpts) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"index:0", "index:2", "index:3", "index:4", "index:5", "index:6"}));
  // The label appears twice because the stored chunk text already begins with its own, and the
  // excerpt puts another in front. The second line break is added in the same way.
  EXPECT_EQ(result->excerpts[0].text, "[S0] [S0] (A) 0.0s: chunk 0\n\n");
  EXPECT_EQ(result->run["selected_chunks"], 6);
  EXPECT_EQ(result->run["status"], "complete");
  EXPECT_EQ(result->run["coverage"], kCoverage);
  EXPECT_EQ(result->binding["submission"], "manual");
  // The same answer run cannot ask twice.
  auto again = query_index(app_, load_memo("m1"), "when?", "answer-1", question_request, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kRunReused);
  // A confirmation naming another policy is refused before anything is sent.
  Value other = question_request;
  other["cloud_embedding_submission"]["policy_hash"] = "other";
  // Earlier builds and questions have already been recorded, so only an unchanged count shows that
  // the refused question sent nothing.
  const size_t before = embedding_batch_sizes().size();
  auto refused = query_index(app_, load_memo("m1"), "when?", "answer-2", other, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Confirm the separate embedding destination and current index for this question");
  EXPECT_EQ(embedding_batch_sizes().size(), before);
}

TEST_F(CloudIndex, ACloudQuestionUsesTheIndexedExcerptsOnlyWhenAsked) {
  add_memo("m1", 7);
  enable("m1");
  // The same scores as in the query test, so chunk 1 is again the one that must be missing, this
  // time from the request to the chat model.
  const double scores[] = {0.9, 0.1, 0.8, 0.8, 0.7, 0.6, 0.5};
  serve_vectors([&](const std::string& text, size_t) {
    if (!text.starts_with("[S")) return std::vector<double>{1, 0};
    const double s = scores[text[2] - '0'];
    return std::vector<double>{s, std::sqrt(1 - s * s)};
  });
  const Value status = build("m1").value();
  const IndexedConversation asked = indexed_conversation("m1", status);
  server_.handle("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(cloud_ai::testing_fixture::chat_reply("On ordinal zero."), "application/json");
  });
  std::atomic<int32_t> cancel{0};
  // Switched on, a question without the index is refused: no default excerpts go out silently.
  auto plain = cloud_ai::submit_run(app_, asked.conversation, "When?", core::new_uuid_v4(), cancel, asked.submission,
                                    Value::object());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, kRetrievalGate);
  auto answered = cloud_ai::submit_run(app_, asked.conversation, "When?", core::new_uuid_v4(), cancel, asked.submission,
                                       asked.arguments);
  ASSERT_TRUE(answered) << answered.error().message;
  std::string turn;
  // Keeps the body of the last chat request. The refused question above must not have reached the
  // chat service, so this is the answered one.
  for (const auto& r : server_.requests())
    if (r.path == "/v1/chat/completions") turn = r.body;
  for (int kept : {0, 2, 3, 4, 5, 6}) EXPECT_NE(turn.find("chunk " + std::to_string(kept)), std::string::npos) << kept;
  // A plain substring search is enough because there are seven segments; with more than ten,
  // "chunk 10" would match as well.
  EXPECT_EQ(turn.find("chunk 1"), std::string::npos) << turn;
}

TEST_F(CloudIndex, AnIndexedAnswerRecordsItsRetrievalAndIsDroppedWhenTheIndexChangesMeanwhile) {
  add_memo("m1", 3);
  enable("m1");
  const Value status = build("m1").value();
  const IndexedConversation asked = indexed_conversation("m1", status);
  std::atomic<bool> disable_during_send{false};
  server_.handle("POST", "/v1/chat/completions", [this, &disable_during_send](const httplib::Request&, httplib::Response& res) {
    if (disable_during_send.load()) {
      // Switches the index off after the question has left and before the answer returns, which is
      // the gap the final binding check has to cover.
      EXPECT_TRUE(request("PUT", "cloud/indexes/m1/preference", Value{{"enabled", false}}));
    }
    res.set_content(cloud_ai::testing_fixture::chat_reply("From the index."), "application/json");
  });
  std::atomic<int32_t> cancel{0};
  const std::string run_id = core::new_uuid_v4();
  // While the question is embedded, the answer run already names the embedding run.
  Value named_during_query;
  // Set after the build, so it fires for the question's embedding and not for the build's batches.
  on_request_ = [&](size_t) { named_during_query = stored_run(run_id)["embedding_query_run_id"]; };
  auto answered = cloud_ai::submit_run(app_, asked.conversation, "When?", run_id, cancel, asked.submission, asked.arguments);
  // The hook holds references to locals of this test and would read the first run again during the
  // second question, so it is cleared here.
  on_request_ = nullptr;
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(named_during_query, "embedding-query:" + run_id);
  EXPECT_EQ((*answered)["run"]["embedding_query_run_id"], "embedding-query:" + run_id);
  const Value binding = stored_run(run_id)["index_binding"];
  // The policy hash and target are copied from the stored binding, so the comparison proves that
  // messages and run agree, not what those values are. The check on the target below rules out two
  // nulls agreeing.
  const Value expected{{"coverage", std::string(kCoverage)},
                       {"dimensions", 2},
                       {"generation_id", status["active_generation"]},
                       {"policy_hash", binding["policy_hash"]},
                       {"query_run_id", "embedding-query:" + run_id},
                       {"target", binding["target"]}};
  EXPECT_TRUE(binding["target"].is_object());
  EXPECT_EQ((*answered)["assistant"]["execution"]["retrieval"], expected);
  EXPECT_EQ((*answered)["user"]["execution"]["retrieval"], expected);
  ASSERT_EQ(count("SELECT COUNT(*) FROM cloud_messages"), 2);

  // The index is switched off while the answer is on its way: the answer is not saved.
  disable_during_send = true;
  auto dropped = cloud_ai::submit_run(app_, asked.conversation, "When?", core::new_uuid_v4(), cancel, asked.submission,
                                      asked.arguments);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, kQuestionBindingStale);
  // The two messages of the first question are still there and the dropped turn has added neither
  // its question nor its answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_messages"), 2);
}

// The local answer model is asked only while the index the question was answered from is still
// current: an index switched off after the retrieval was bound stops the turn before the model.
TEST_F(CloudIndex, ALocalAnswerIsNotAskedWhenTheIndexChangedAfterRetrieval) {
  add_memo("m1", 3);
  enable("m1");
  const Value status = build("m1").value();
  const IndexedConversation asked = indexed_conversation("m1", status);
  // The helper chose a cloud chat model; this puts the conversation back on the local one. The
  // index and its embedding destination stay as they were.
  call("PUT", "cloud/conversations/" + asked.conversation + "/selection", {{"mode", "local"}});
  // Lets the local model pass its gate, so a refusal in this test can only come from the index
  // check.
  app_.ports.local_gate = [](std::string_view, std::string_view) -> core::Status { return {}; };
  std::atomic<bool> model_asked{false};
  app_.ports.local_answer = [&](std::string_view, std::string_view, const std::vector<Value>&,
                                const std::atomic<int32_t>&) -> core::Result<std::string> {
    model_asked = true;
    return std::string("From the index.");
  };
  // Once the answer run holds its index binding, the index is switched off.
  const std::string run_id = core::new_uuid_v4();
  // Uses the journal as a hook into the turn, which has no server request at the moment wanted.
  // The done flag is held while the callback runs, so a receipt journalled by the callback's own
  // requests does not call it again; it is then released because a later receipt may be the one
  // that carries the binding.
  struct SwitchOff final : runtime_journal::Sink {
    std::function<void()> after_receipt;
    bool done = false;
    void write(const runtime_journal::Entry& e) noexcept override {
      if (done || e.event != "cloud_receipt_recorded") return;
      done = true;
      after_receipt();
      done = false;
    }
  };
  auto sink = std::make_shared<SwitchOff>();
  bool switched = false;
  sink->after_receipt = [&] {
    // Receipts are also recorded before the retrieval is bound. Those are passed over until the
    // stored run holds its index_binding.
    if (switched || !stored_run(run_id).contains("index_binding")) return;
    switched = true;
    EXPECT_TRUE(request("PUT", "cloud/indexes/m1/preference", Value{{"enabled", false}}));
  };
  const auto previous = runtime_journal::set_sink(sink);
  std::atomic<int32_t> cancel{0};
  auto answered = cloud_ai::submit_run(app_, asked.conversation, "When?", run_id, cancel, Value(), asked.arguments);
  // Put back before the assertions, because a failing ASSERT returns at once and would leave the
  // journal with a sink that refers to this test's locals.
  runtime_journal::set_sink(previous);
  // Without this check the test could end in an error for another reason while the index was never
  // switched off.
  ASSERT_TRUE(switched);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, kQuestionBindingStale);
  EXPECT_FALSE(model_asked.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_messages"), 0);
}

TEST_F(CloudIndex, ExcerptsOfAnIndexBuiltWithRedactionGoOutAsTheIndexProtectedThem) {
  // Saved by hand because add_memo gives no speaker names, and the name Alice is what redaction
  // has to replace. choose_for must then be called separately.
  save_memo(Value{{"id", "m1"}, {"title", "T"}, {"status", "ready"}, {"revision", 1}, {"speaker_names", {{"A", "Alice"}}},
                  {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"speaker", "A"},
                                                   {"text", "Alice will ring tomorrow."}}})}});
  choose_for("m1");
  // The review hides the word its own labels begin with: protecting the indexed text once more
  // would change the labels the index already gave.
  save_hide_choice("m1", "custom", "Person");
  // Redaction has to be on before the build, because the labels are put into the chunk text when
  // it is indexed.
  EXPECT_EQ(call("PUT", "cloud/redaction", {{"enabled", true}})["redaction"]["enabled"], true);
  enable("m1");
  const Value status = build("m1").value();
  const std::string indexed = with_conn([](storage::Connection& c) -> core::Result<std::string> {
                                storage::Statement st = TRY(c.prepare("SELECT payload FROM cloud_index_chunks"));
                                // An empty result stands for a missing chunk, and the search for
                                // "Person" below then fails with a readable message.
                                if (!TRY(st.step())) return std::string();
                                return core::json::member_text(json(std::string(st.text_view(0))), "text");
                              }).value();
  ASSERT_NE(indexed.find("Person"), std::string::npos) << indexed;
  EXPECT_EQ(indexed.find("Alice"), std::string::npos) << indexed;
  const IndexedConversation asked = indexed_conversation("m1", status);
  server_.handle("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(cloud_ai::testing_fixture::chat_reply("Tomorrow."), "application/json");
  });
  std::atomic<int32_t> cancel{0};
  auto answered = cloud_ai::submit_run(app_, asked.conversation, "When?", core::new_uuid_v4(), cancel, asked.submission,
                                       asked.arguments);
  ASSERT_TRUE(answered) << answered.error().message;
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string sent = bodies[0]["messages"].back()["content"];
  // The stored chunk must appear in the sent message unchanged. A second pass of redaction would
  // replace the word "Person" inside its label and break this match.
  EXPECT_NE(sent.find(indexed), std::string::npos) << sent;
}

// The index is built with redaction on, the turn is planned with it off, and it is back on when
// retrieval looks. The index check alone would then pass, so the turn has to compare the setting
// it planned with.
TEST_F(CloudIndex, PrivacySettingsThatChangeBetweenTheTurnsPlanAndItsRetrievalStopTheTurnBeforeTheQuestionIsSent) {
  add_memo("m1", 3);
  EXPECT_EQ(call("PUT", "cloud/redaction", {{"enabled", true}})["redaction"]["enabled"], true);
  enable("m1");
  const Value status = build("m1").value();
  const IndexedConversation asked = indexed_conversation("m1", status);
  // The turn plans without redaction; another writer switches it back on at the moment the turn
  // names its question's run, so the index it then asks matches the switch again but not the turn.
  EXPECT_EQ(call("PUT", "cloud/redaction", {{"enabled", false}})["redaction"]["enabled"], false);
  with_conn([](storage::Connection& c) {
    // The condition holds only when embedding_query_run_id goes from null to set, so later updates
    // of the run do not fire it. A TEMP trigger is seen only by the connection that made it, so
    // this relies on the turn using that same connection.
    return c.exec(
        "CREATE TEMP TRIGGER privacy_back AFTER UPDATE ON cloud_runs "
        "WHEN json_extract(NEW.payload,'$.embedding_query_run_id') IS NOT NULL "
        "AND json_extract(OLD.payload,'$.embedding_query_run_id') IS NULL BEGIN "
        "UPDATE records SET payload=json_set(payload,'$.redaction.enabled',json('true')) "
        "WHERE kind='cloud_config' AND id='cloud_config'; END");
  }).value();
  std::atomic<size_t> chats{0};
  server_.handle("POST", "/v1/chat/completions", [&chats](const httplib::Request&, httplib::Response& res) {
    ++chats;
    res.set_content(cloud_ai::testing_fixture::chat_reply("Unprotected."), "application/json");
  });
  std::atomic<int32_t> cancel{0};
  const std::string run_id = core::new_uuid_v4();
  auto answered = cloud_ai::submit_run(app_, asked.conversation, "When?", run_id, cancel, asked.submission, asked.arguments);
  // Dropped before the first assertion, so a failure cannot leave it active for the rest of the
  // connection's life.
  with_conn([](storage::Connection& c) { return c.exec("DROP TRIGGER privacy_back"); }).value();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message,
            "Privacy settings changed during index retrieval; send again after reviewing the current settings");
  EXPECT_EQ(chats.load(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_messages"), 0);
  const Value run = stored_run(run_id);
  EXPECT_EQ(run["status"], "failed");
  // The chat request was never made, so the run can state not-sent with certainty.
  EXPECT_EQ(run["transmission"], "not-sent");
}

TEST_F(CloudIndex, CancellingTheTurnDuringTheQuestionsEmbeddingDiscardsItsAnswer) {
  add_memo("m1", 3);
  enable("m1");
  const Value status = build("m1").value();
  const std::string chat_model = add_model(R"(["chat"])");
  const std::string conversation = call("POST", "cloud/conversations", {{"memo_id", "m1"}})["conversation"]["id"];
  const Value chosen = call("PUT", "cloud/conversations/" + conversation + "/selection", {{"mode", "cloud"}, {"model_id", chat_model}});
  const Value& d = chosen["resolved"]["destination"];
  const Value submission{{"mode", "manual"}, {"connection_id", d["connection_id"]}, {"connection_revision", d["connection_revision"]},
                         {"internal_model_id", d["internal_model_id"]}, {"model_revision", d["model_revision"]}};
  std::atomic<bool> chat_asked{false};
  server_.handle("POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    chat_asked = true;
    res.set_content(cloud_ai::testing_fixture::chat_reply("Too late."), "application/json");
  });
  // The turn is cancelled while the service holds the question's embedding: the request runs to
  // its answer, which the run's next check then discards.
  std::atomic<int32_t> cancel{0};
  // Raises the flag from the server's side during the question's embedding. It is set after the
  // build, which would otherwise be the first to trigger it.
  on_request_ = [&](size_t) { cancel.store(1); };
  Value confirm = confirmation("m1", "query");
  // The confirmation is read after the build and completed with the active generation, so the
  // question is valid and only the cancel can stop it.
  confirm["index_generation"] = status["active_generation"];
  const Value arguments{{"use_cloud_index", true}, {"cloud_index_generation", status["active_generation"]},
                        {"cloud_embedding_submission", confirm}};
  const std::string answer_run = core::new_uuid_v4();
  auto answered = cloud_ai::submit_run(app_, conversation, "When?", answer_run, cancel, submission, arguments);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, kRunCancelled);
  EXPECT_FALSE(chat_asked.load());
  const Value run = with_conn([&](storage::Connection& c) -> core::Result<Value> {
                      auto stmt = TRY(c.prepare("SELECT payload FROM cloud_index_runs WHERE id=?1"));
                      // The embedding run has its own row, whose id is the answer run's id behind
                      // a fixed prefix. That makes it findable without the answer.
                      TRY(stmt.bind_text(1, "embedding-query:" + answer_run));
                      if (!TRY(stmt.step())) return core::fail("no run");
                      return core::json::parse(stmt.text_view(0));
                    }).value();
  EXPECT_EQ(run["status"], "cancelled");
  // Here the reply is received and counted before the flag is noticed, so the run is sent with one
  // response. In the cancelled build above, the cancel was recorded while the reply was still
  // awaited and the result is uncertain.
  EXPECT_EQ(run["transmission"], "sent");
  EXPECT_EQ(run["send_attempts"], 1);
  EXPECT_EQ(run["sent_responses"], 1);
  // The hook refers to the local cancel flag, so it is removed before that flag goes out of scope.
  on_request_ = nullptr;
}

TEST(CloudIndexExcerpts, TiesForTheLastPlaceGoToTheLowerOrdinal) {
  std::vector<ScoredChunk> chunks;
  // Ordinals 0 to 4 score 1.0 and take five of the six places. Ordinals 5, 6 and 7 tie at 0.5 for
  // the last one, and 5 must win.
  for (int64_t i = 0; i < 8; ++i)
    chunks.push_back({i, i < 5 ? 1.0 : 0.5, Value{{"segment_id", 12}, {"text", "Hello"}}});
  auto excerpts = select_excerpts(chunks);
  ASSERT_EQ(excerpts.size(), 6u);
  EXPECT_EQ(excerpts[5].id, "index:5");
  EXPECT_EQ(excerpts[0].text, "[S12] Hello\n");
}

// Calls request_embeddings directly, so neither an app nor a database takes part and a failure
// points at the handling of the reply.
class EmbeddingReplies : public ::testing::Test {
 protected:
  core::Result<std::vector<std::vector<double>>> ask(const vtest::Reply& reply, size_t texts = 2) {
    server_.reply("POST", "/v1/embeddings", reply);
    // The extra slashes at the end of the base address are deliberate: the path checked at the end
    // of the test must still be /v1/embeddings. With two texts by default, a complete reply needs
    // index 0 and index 1.
    return request_embeddings(Value{{"base_url", server_.url("/v1///")}, {"model_id", "e"}}, "k",
                              std::vector<std::string>(texts, "t"));
  }
  vtest::LoopbackServer server_;
};

// Each bad reply breaks one rule and must give its own message. An index of 1.0 is refused
// although it equals 1, a vector of zeros cannot be scaled to unit length, and for HTTP 429 the
// message carries the status but not the body.
TEST_F(EmbeddingReplies, AreCheckedItemByItem) {
  auto body = [](std::string data) { return vtest::Reply{200, R"({"data":)" + data + "}", "application/json", {}}; };
  struct Case {
    vtest::Reply reply;
    std::string error;
  } cases[] = {
      {body(R"([{"index":0,"embedding":[1]},{"index":0,"embedding":[1]}])"), "Embedding response repeated an input index"},
      {body(R"([{"index":0,"embedding":[0,0]},{"index":1,"embedding":[1,0]}])"), "Embedding vector has an invalid or zero norm"},
      {body(R"([{"index":1.0,"embedding":[1]},{"index":0,"embedding":[1]}])"), "Invalid embedding response input index"},
      {body(R"([{"index":0,"embedding":[]},{"index":1,"embedding":[1]}])"), "Embedding dimensions are unsupported"},
      {body(R"([{"index":0,"embedding":[1,2]},{"index":1,"embedding":[1]}])"), "Embedding dimensions changed within one response"},
      {body(R"([{"index":0,"embedding":[1]}])"), "Embedding response did not return one vector for every input"},
      {vtest::Reply{429, "slow down", "text/plain", {}}, "Embedding service returned HTTP 429"},
      {vtest::Reply{200, "not json", "text/plain", {}}, "Invalid embedding JSON response"},
  };
  for (const auto& c : cases) {
    auto vectors = ask(c.reply);
    ASSERT_FALSE(vectors) << c.error;
    EXPECT_EQ(vectors.error().message, c.error);
  }
  // The reply lists input 1 first, and the results must still follow the inputs. (3, 4) is divided
  // by 5 and gives (0.6, 0.8); (0, 2) is divided by 2 and gives (0, 1).
  auto ordered = ask(body(R"([{"index":1,"embedding":[0,2]},{"index":0,"embedding":[3,4]}])"));
  ASSERT_TRUE(ordered) << ordered.error().message;
  EXPECT_EQ((*ordered)[0], (std::vector<double>{0.6, 0.8}));
  EXPECT_EQ((*ordered)[1], (std::vector<double>{0, 1}));
  EXPECT_EQ(server_.requests().back().path, "/v1/embeddings");
  EXPECT_EQ(json(server_.requests().back().body), json(R"({"encoding_format":"float","input":["t","t"],"model":"e"})"));
}

}  // namespace
}  // namespace cloud_index::index_tests
