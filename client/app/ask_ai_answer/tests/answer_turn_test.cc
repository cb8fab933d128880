/*
 * Runs whole turns through answer_turn on a temporary workspace, with fixture servers that reply
 * from a script. Each test saves recordings, asks a question with the replies listed in the order
 * they are consumed, then checks the answer, the stages in the trace and the requests the servers
 * logged. AnswerTurn covers text turns; MultimodalTurn adds the media services and counts how
 * often each is used. The turn context is a member of the test class, so its trace, answer and
 * planned views can be read after the call.
 */
#include "ask_ai_answer/answer_turn.h"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"
#include "ask_ai_turn/turn_prompts.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "core/wav_reader.h"
#include "core/digest.h"

namespace ask_ai {
namespace {

using core::json::Value;
using llama_fixture::json;

// The request, the turn context and the trace all carry this one id.
const std::string kRunId = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// A finished recording at revision 1 without summaries, so each non-blank short line becomes one
// transcript item. Segment ids start at 1 and starts lie two seconds apart: three lines give ids
// 1, 2, 3 at 0, 2 and 4 seconds.
Value memo(const std::string& id, const std::string& title, const std::vector<std::string>& lines) {
  Value segments = Value::array();
  for (size_t i = 0; i < lines.size(); ++i)
    segments.push_back(Value{{"id", i + 1}, {"start", 2.0 * static_cast<double>(i)}, {"text", lines[i]}, {"speaker", "SPEAKER_0"}});
  return Value{{"id", id}, {"title", title}, {"revision", 1}, {"status", "ready"}, {"segments", segments},
               {"speaker_names", {{"SPEAKER_0", "Ana"}}}};
}

// The pieces are pasted in unescaped, so a quote in the query would break the JSON. Pass sources
// as finished JSON text, such as "[]".
std::string plan_reply(const std::string& intent, const std::string& query, const std::string& sources) {
  return R"({"intent":")" + intent + R"(","coverage":"relevant","retrieval_query":")" + query + R"(","sources":)" + sources + "}";
}

class AnswerTurn : public ::testing::Test {
 protected:
  // The embedding server is started here rather than in services(), because the services hand out
  // a pointer to it.
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    state_ = std::make_unique<workspace::WorkspaceState>(std::move(*ws));
    fx.embedding_model("qwen3-embedding-0.6b", {{"embedding_dims", 1024}});
    auto ready = ask_ai_runtime::await_runtime_ready(fx.host, "qwen3-embedding-0.6b", std::make_shared<core::CancelFlag>(), false);
    ASSERT_TRUE(ready) << ready.error().message;
    embedding_.emplace(ask_ai_runtime::ServerHandle::from(std::move(*ready), &fx.host->registry()));
  }

  // A failed ASSERT here returns from this helper only; the calling test carries on without the
  // recording.
  void save(const Value& m) {
    auto locked = workspace_database::lock_writer(state_->writer());
    ASSERT_TRUE(storage::save_memo(locked.guard.connection(), m));
  }

  // Gathering is the real code over the test workspace, while the servers come from the fixture.
  // The lambdas capture this, so the result must not outlive the test object. Tests may replace
  // single services in the returned copy.
  TurnServices services() {
    TurnServices s;
    s.gather = [this](std::string_view space, const Value& focus, std::string_view kind, bool starred) {
      return gather_turn_materials({state_->read_pool(), state_->writer()}, space, focus, kind, starred);
    };
    s.start_server = [this](std::string_view model, TurnContext&) -> core::Result<ask_ai_runtime::ServerHandle> {
      // Counted before the wait, so an attempt that fails to become ready counts too.
      ++answer_starts;
      auto ready = TRY(ask_ai_runtime::await_runtime_ready_for_answer(fx.host, std::string(model),
                                                                       std::make_shared<core::CancelFlag>()));
      return ask_ai_runtime::ServerHandle::from(std::move(ready), &fx.host->registry());
    };
    s.embedding_server = [this]() -> core::Result<EmbeddingServer> {
      // Points into the optional filled by SetUp, which keeps ownership; the turn only borrows the
      // server.
      return EmbeddingServer{&*embedding_, "qwen3-embedding-v1", Value{{"runtime", "fake"}}};
    };
    s.writer = &state_->writer();
    return s;
  }

  // For a planned question the first reply goes to the planner and the second to the answer. Keys
  // in extra replace whole top-level values of the request, so a given "focus" or "attachments" is
  // not merged with the default.
  core::Result<Value> ask(const std::string& question, std::vector<std::string> replies, Value extra = Value::object()) {
    fx.answer_model("qwen3.5-4b", {{"replies", replies}});
    Value request{{"run_id", kRunId}, {"question", question}, {"model", "qwen3.5-4b"}, {"space", ""},
                  {"retrieval_scope", "workspace"}, {"history", Value::array()}, {"attachments", Value::array()}};
    request.update(extra);
    turn_.run_id = kRunId;
    turn_.cancel = std::make_shared<std::atomic<bool>>(false);
    // The trace has to exist before the turn starts, since stages() and stage() read what the turn
    // adds to it.
    turn_.trace = new_trace(kRunId, "2026-12-27T00:00:00Z", request);
    turn_.events = [this](const std::string& e) { events.push_back(Value::parse(e)); };
    return answer_turn(turn_, request, services());
  }

  // Lists the steps as recorded, repeats included, so comparing with a full list also proves that
  // no other stage ran.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& s : turn_.trace["steps"]) out.push_back(s["stage"]);
    return out;
  }
  // The first step of that name wins. A stage that never ran yields null, and since a reference is
  // returned, that null has to be static.
  const Value& stage(const std::string& name) const {
    for (const auto& s : turn_.trace["steps"])
      if (s["stage"] == name) return s["data"];
    static const Value none;
    return none;
  }
  // The chat requests the answer model received, in order.
  std::vector<json> chats(const std::string& model = "qwen3.5-4b") const {
    std::vector<json> out;
    // If the model never received a request and no log exists, the stream fails to open and the
    // list is empty. Tests that expect no model call rely on this.
    std::ifstream in(fx.root() / "models" / (model + ".gguf.requests.jsonl"));
    std::string line;
    // The log holds one JSON object per line. Requests to other paths are dropped, so the sizes
    // checked in the tests count chat calls alone.
    while (std::getline(in, line))
      if (auto r = json::parse(line); r["path"] == "/v1/chat/completions") out.push_back(r["body"]);
    return out;
  }

  // Members are destroyed in reverse order: the embedding handle goes before the fixture whose
  // registry it uses, and the workspace state before its directory.
  llama_fixture::LlamaServerFixture fx;
  vtest::TempDir dir_;
  std::unique_ptr<workspace::WorkspaceState> state_;
  std::optional<ask_ai_runtime::ServerHandle> embedding_;
  TurnContext turn_;
  std::vector<Value> events;
  int answer_starts = 0;
};

// A conversation still goes through the planner but runs no retrieval: the recording is known by
// its title only, and no chunk is used or cited.
TEST_F(AnswerTurn, GreetingTakesTheConversationRoute) {
  save(memo("11111111-1111-4111-8111-111111111111", "Budget review", {"The budget was approved."}));
  auto answer = ask("Hello!", {plan_reply("conversation", "Hello", "[]"), "Hi, nice to meet you."});
  ASSERT_TRUE(answer) << answer.error().message;
  // The expected text ends in a space that the scripted reply does not have.
  EXPECT_EQ((*answer)["answer"], "Hi, nice to meet you. ");
  EXPECT_EQ((*answer)["coverage"]["used_chunks"], 0);
  EXPECT_EQ((*answer)["citations"], Value::array());
  EXPECT_EQ(stages(), (std::vector<std::string>{"received", "reading", "classifying", "plan", "materials",
                                                "media_admission", "context", "generating", "validating"}));
  EXPECT_EQ(stage("materials")["route"], "conversation");
  EXPECT_EQ(stage("materials")["conversation_titles"], Value::array({"Budget review"}));
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  // The planner's call comes first and is told apart by its grammar and token cap; the answer call
  // is free text.
  EXPECT_TRUE(sent[0].contains("grammar"));
  EXPECT_EQ(sent[0]["max_tokens"], 400);
  EXPECT_FALSE(sent[1].contains("grammar"));
  EXPECT_TRUE(sent[1]["messages"][0]["content"].get<std::string>().starts_with("You are Ask AI, the assistant inside"));
  EXPECT_EQ(answer_starts, 2);  // the planner's server is stopped; the answer starts its own
}

// Only one reply is scripted, and it must go to the answer. If the planner ran, it would consume
// that reply and the count of chat calls would no longer be one.
TEST_F(AnswerTurn, OverviewQuestionSkipsThePlanner) {
  save(memo("11111111-1111-4111-8111-111111111111", "Budget review", {"The budget was approved."}));
  auto answer = ask("What's in my recordings?", {"One recording about the budget [s1]."});
  ASSERT_TRUE(answer) << answer.error().message;
  const auto names = stages();
  EXPECT_EQ(std::count(names.begin(), names.end(), "classifying"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "retrieval"), 0);
  EXPECT_EQ(stage("plan")["route"], (Value{{"intent", "overview"}, {"full", true}, {"history_only", false}}));
  EXPECT_EQ(stage("materials")["memo_selection"], "overview");
  EXPECT_EQ(chats().size(), 1u);
  // The marker [s1] leaves the text together with the space before it and comes back as a
  // citation.
  EXPECT_EQ((*answer)["answer"], "One recording about the budget. ");
  ASSERT_EQ((*answer)["citations"].size(), 1u);
  EXPECT_EQ((*answer)["citations"][0]["id"], "s1");
  EXPECT_EQ((*answer)["coverage"]["full_requested"], true);
}

// Three lines give the items s1 to s3, so s77 in the reply names nothing that was handed out. The
// reply also mixes in a round-bracket form and a marker alone on its line, to show that no
// square-bracket marker survives in the text.
TEST_F(AnswerTurn, TopicQuestionKeepsOnlyTheGivenIds) {
  save(memo("11111111-1111-4111-8111-111111111111", "Budget review",
            {"The budget was approved by Ana.", "Lunch was pizza.", "Next meeting on Friday."}));
  auto answer = ask("Who approved the budget?",
                    {plan_reply("recording", "budget approval", R"(["transcript"])"),
                     "Ana approved it [s1][s77]. Also (s2)\n[s1]\n"});
  ASSERT_TRUE(answer) << answer.error().message;
  const auto names = stages();
  EXPECT_NE(std::find(names.begin(), names.end(), "retrieval_results"), names.end());
  EXPECT_EQ(stage("validating")["unparsed_token_count"], 1);
  // A set, because the reply names s1 twice and only membership matters here.
  std::set<std::string> cited;
  for (const auto& c : (*answer)["citations"]) cited.insert(c["id"]);
  EXPECT_FALSE(cited.contains("s77"));
  EXPECT_TRUE(cited.contains("s1"));
  const std::string text = (*answer)["answer"];
  EXPECT_EQ(text.find("[s"), std::string::npos) << text;
  // The context must end up with the same cleaned text as the returned answer, not with the raw
  // reply.
  EXPECT_EQ(turn_.answer, text);
  // The answer call carried the passages as the payload text and was streamed to the page.
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 2u);
  // The second message is the user's; the first carries the system instructions.
  const std::string user = sent[1]["messages"][1]["content"];
  EXPECT_NE(user.find("Current workspace snapshot: 1 recording(s), 0 still preparing"), std::string::npos) << user;
  EXPECT_NE(user.find("The budget was approved by Ana."), std::string::npos);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Value& e) { return e["type"] == "delta"; }));
}

// Nothing is saved, so gathering succeeds with zero items. The turn then ends as a success with an
// empty answer and a reason, and the second reply stays unused.
TEST_F(AnswerTurn, EmptyScopeAnswersWithoutAModelAnswer) {
  auto answer = ask("Who approved the budget?", {plan_reply("recording", "budget", R"(["transcript"])"), "never"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["answer"], "");
  EXPECT_EQ((*answer)["no_match"], (Value{{"reason", "empty_scope"}}));
  EXPECT_EQ((*answer)["coverage"]["total_chunks"], 0);
  EXPECT_EQ(stage("materials")["reason_code"], "empty_scope");
  EXPECT_EQ(chats().size(), 1u);  // the planner only
}

// The pin is complete, so the check for an unlinked summary passes. The recording has no
// summaries, hence the lookup of "x" fails with the "unavailable" message before any model is
// asked.
TEST_F(AnswerTurn, MissingPinnedSummaryFailsTheHandoff) {
  save(memo("11111111-1111-4111-8111-111111111111", "Budget review", {"The budget was approved."}));
  auto answer = ask("What was decided?", {"never"},
                    Value{{"retrieval_scope", "recording"},
                          {"focus", {{"memo_id", "11111111-1111-4111-8111-111111111111"}, {"summary_id", "x"}, {"summary_revision", 1}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kSummaryUnavailable);
  EXPECT_TRUE(chats().empty());
}

TEST_F(AnswerTurn, CancelStopsAtTheNextStage) {
  save(memo("11111111-1111-4111-8111-111111111111", "Budget review", {"The budget was approved."}));
  auto s = services();
  // The original service is copied out first; calling s.gather inside the replacement would make
  // it call itself.
  auto gather = s.gather;
  s.gather = [&](std::string_view space, const Value& focus, std::string_view kind, bool starred) {
    // Cancels in the middle of gathering, yet the materials are still returned in full. The turn
    // therefore has to notice the flag by itself, and it must do so before the first chat call.
    turn_.cancel->store(true);
    return gather(space, focus, kind, starred);
  };
  fx.answer_model("qwen3.5-4b", {{"replies", {"never"}}});
  const Value request{{"run_id", kRunId}, {"question", "Budget?"}, {"model", "qwen3.5-4b"}, {"space", ""},
                      {"retrieval_scope", "workspace"}, {"history", Value::array()}, {"attachments", Value::array()}};
  turn_.run_id = kRunId;
  // Set after the lambda above is written but before it runs; the lambda reads the member at call
  // time and so sees this flag.
  turn_.cancel = std::make_shared<std::atomic<bool>>(false);
  turn_.trace = new_trace(kRunId, "2026-12-27T00:00:00Z", request);
  auto answer = answer_turn(turn_, request, s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kStoppedByUser);
  EXPECT_TRUE(chats().empty());
}

// Multimodal turns: the model checks are the turn's first gate; the media views come from the real
// preparation over the workspace's recordings.
class MultimodalTurn : public AnswerTurn {
 protected:
  // Works like ask(), with the multimodal switch on and the media services filled in. Pass at
  // least one reply, because the media server's script is built by skipping the first.
  core::Result<Value> ask_media(const std::string& question, const std::string& model, std::vector<std::string> replies,
                                Value extra = Value::object()) {
    fx.answer_model(model, {{"replies", replies}});
    Value request{{"run_id", kRunId}, {"question", question}, {"model", model}, {"space", ""},
                  {"retrieval_scope", "workspace"}, {"history", Value::array()}, {"attachments", Value::array()},
                  {"experimental_multimodal", true}, {"scope_kind", "global"}};
    request.update(extra);
    turn_.run_id = kRunId;
    turn_.cancel = std::make_shared<std::atomic<bool>>(false);
    turn_.trace = new_trace(kRunId, "2026-12-27T00:00:00Z", request);
    turn_.events = [this](const std::string& e) { events.push_back(Value::parse(e)); };
    TurnServices s = services();
    s.check_multimodal_models = [this](TurnContext&) -> core::Status {
      ++model_checks;
      // The message is read when the check runs, so a test sets model_check_error before asking.
      if (!model_check_error.empty()) return core::fail(model_check_error);
      return {};
    };
    s.prepare_media = [this](const Value& r, size_t materials, TurnContext& turn) {
      ++preparations;
      // Attachments are looked up in table_, so a test must enter a file there before it names the
      // id in a request.
      ask_ai_media::TurnMediaSources sources{&state_->read_pool(), &state_->writer(), dir_.path(), &table_, nullptr};
      return ask_ai_media::prepare_turn_media(sources, r, materials, turn.cancel.get());
    };
    // The projector-loaded server is a child of its own, answering from the start of its script.
    s.start_media_server = [this, replies](std::string_view, TurnContext&) -> core::Result<ask_ai_runtime::ServerHandle> {
      // Registered under a model name of its own, so its requests land in a separate log, read
      // with chats("gemma-media"). The planner has used up the first reply on the other server,
      // and this script starts at the second.
      ++media_starts;
      fx.answer_model("gemma-media", {{"replies", std::vector<std::string>(replies.begin() + 1, replies.end())}});
      auto ready = TRY(ask_ai_runtime::await_runtime_ready_for_answer(fx.host, "gemma-media",
                                                                       std::make_shared<core::CancelFlag>()));
      return ask_ai_runtime::ServerHandle::from(std::move(ready), &fx.host->registry());
    };
    s.multimodal_embedding_server = [this](bool) -> core::Result<ask_ai_multimodal::MultimodalEmbeddingServer> {
      // Started on first use and kept for the rest of the test. It needs a second fixture because
      // the same model name is already registered in fx with 1024 dimensions instead of 768.
      if (!media_embedding_) {
        fx_media.embedding_model("qwen3-embedding-0.6b", {{"embedding_dims", 768}});
        auto ready = TRY(ask_ai_runtime::await_runtime_ready(fx_media.host, "qwen3-embedding-0.6b",
                                                             std::make_shared<core::CancelFlag>(), false));
        media_embedding_.emplace(ask_ai_runtime::ServerHandle::from(std::move(ready), &fx_media.host->registry()));
      }
      return ask_ai_multimodal::MultimodalEmbeddingServer{&*media_embedding_, Value("identity"), std::string(64, 'b'),
                                                          Value{{"runtime", "fake"}}};
    };
    return answer_turn(turn_, request, s);
  }

  // Writes a mono file at 16000 samples per second and links it through source_path: 25 seconds
  // make 400000 samples.
  void save_with_audio(const std::string& id, size_t seconds) {
    std::vector<int16_t> samples(seconds * 16000, 100);
    const auto path = dir_.path() / (id + ".wav");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the recording that names it is saved.
    std::ofstream(path, std::ios::binary) << core::pcm16_wav_bytes(16000, 1, samples);
    Value m = memo(id, "Budget review", {"The budget was approved."});
    m["source_path"] = path.string();
    save(m);
  }

  ask_ai_media::AttachmentTable table_;
  llama_fixture::LlamaServerFixture fx_media;
  // Declared after fx_media so that the handle is destroyed before the host it belongs to.
  std::optional<ask_ai_runtime::ServerHandle> media_embedding_;
  int media_starts = 0;
  int model_checks = 0;
  int preparations = 0;
  std::string model_check_error;
};

// The model check runs even though the answer model takes no media, but preparation is skipped.
// The stage is still recorded with zero views, and the trace keeps the request's switch apart from
// what the model supports.
TEST_F(MultimodalTurn, AnAnswerModelWithoutMediaPreparesNothingButRecordsTheStage) {
  save_with_audio("11111111-1111-4111-8111-111111111111", 25);
  auto answer = ask_media("Hello!", "qwen3.5-4b", {plan_reply("conversation", "Hello", "[]"), "Hi."});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(model_checks, 1);
  EXPECT_EQ(preparations, 0);
  EXPECT_EQ(stage("media_preparation")["indexed_views"], 0);
  EXPECT_EQ(turn_.trace["experimental_multimodal"]["enabled"], true);
  EXPECT_EQ(turn_.trace["experimental_multimodal"]["answer_supports_media"], false);
}

// The 25 seconds of audio give three views, numbered after the single passage: s1 is text and s2
// to s4 are media.
TEST_F(MultimodalTurn, MediaViewsJoinTheItemsAfterTheTextMaterials) {
  save_with_audio("11111111-1111-4111-8111-111111111111", 25);
  auto answer = ask_media("Hello!", "gemma-4-e4b", {plan_reply("conversation", "Hello", "[]"), "Hi."});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(stage("media_preparation")["indexed_views"], 3);
  const Value& snapshot = turn_.trace["source_snapshot"];
  ASSERT_EQ(snapshot.size(), 4u);  // one transcript passage, then three audio views
  EXPECT_EQ(snapshot[1]["id"], "s2");
  EXPECT_EQ(snapshot[3]["kind"], "audio");
  // A conversation selects no passages: every view is left out, and none reaches the model.
  const Value& admission = stage("media_admission");
  EXPECT_EQ(admission["planned_views"], Value::array());
  ASSERT_EQ(admission["omitted_views"].size(), 3u);
  EXPECT_EQ(admission["omitted_views"][0]["reason"], "retrieval_not_selected");
  EXPECT_TRUE(turn_.planned_views.empty());
  // The same stages as a plain greeting, with media_preparation added between "received" and
  // "reading".
  EXPECT_EQ(stages(), (std::vector<std::string>{"received", "media_preparation", "reading", "classifying", "plan",
                                                "materials", "media_admission", "context", "generating", "validating"}));
}

// The check comes before preparation and before the planner, so neither leaves a trace. Its
// message must reach the caller unchanged.
TEST_F(MultimodalTurn, AFailedModelCheckEndsTheTurnFirst) {
  save_with_audio("11111111-1111-4111-8111-111111111111", 5);
  model_check_error = "The experimental model is not installed";
  auto answer = ask_media("Hello!", "gemma-4-e4b", {"never"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, model_check_error);
  EXPECT_EQ(preparations, 0);
  EXPECT_TRUE(chats().empty());
}

// The id is well formed but table_ is empty, so the lookup finds nothing and the whole turn fails
// instead of going on without the file.
TEST_F(MultimodalTurn, AnExpiredAttachmentEndsTheTurn) {
  save_with_audio("11111111-1111-4111-8111-111111111111", 5);
  auto answer = ask_media("What is in this file?", "gemma-4-e4b", {"never"},
                          Value{{"attachments", {"00000000-0000-4000-8000-000000000009"}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, ask_ai_media::kAttachmentExpired);
}

TEST_F(MultimodalTurn, AnAttachedFileReachesTheModelAsMedia) {
  save_with_audio("11111111-1111-4111-8111-111111111111", 5);
  // Another sample value and length than the saved recording, so the two files have different
  // contents and digests.
  std::vector<int16_t> samples(16000 * 4, -300);
  const auto file = dir_.path() / "note.wav";
  std::ofstream(file, std::ios::binary) << core::pcm16_wav_bytes(16000, 1, samples);
  const std::string id = "00000000-0000-4000-8000-000000000007";
  // The digest is computed from the file on disk, which is complete by now because the stream
  // above closed with its statement.
  table_.entries[id] = std::make_shared<const ask_ai_media::MediaAttachment>(ask_ai_media::MediaAttachment{
      "", "note.wav", "audio", core::sha256_file_hex(file).value(), file, dir_.path()});
  // The first reply goes to the planner on the named model, the second to the media server, which
  // starts with it.
  auto answer = ask_media("What is said in this file?", "gemma-4-e4b",
                          {plan_reply("recording", "said in file", R"(["transcript"])"), "A short note [s3]."},
                          Value{{"attachments", {id}}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(media_starts, 1);
  const Value& admission = stage("media_admission");
  ASSERT_EQ(admission["planned_views"].size(), 2u);  // the attachment, then the recording's own audio
  EXPECT_EQ(admission["planned_views"][0]["attachment_ids"], Value::array({id}));
  // The context has to hold as many planned views as the admission stage reports, since both
  // describe the media sent.
  EXPECT_EQ(turn_.planned_views.size(), 2u);
  EXPECT_EQ(stage("supplementary_results")["ranked"].size(), 3u);
  ASSERT_EQ(chats("gemma-4-e4b").size(), 1u);  // the planner
  const auto sent = chats("gemma-media");
  ASSERT_EQ(sent.size(), 1u);
  const json& content = sent[0]["messages"][1]["content"];
  ASSERT_TRUE(content.is_array()) << content.dump().substr(0, 200);
  EXPECT_TRUE(std::any_of(content.begin(), content.end(), [](const json& p) { return p["type"] == "input_audio"; }));
  // The question is the last part of the message, after all media.
  EXPECT_EQ(content.back()["text"], "Current user question: What is said in this file?");
  // Input order is not id order: s3 goes in ahead of s2, so code that matches sources to parts
  // must not assume ascending ids.
  EXPECT_EQ(stage("generating")["input_sources"], Value::array({"s1", "s3", "s2"}));
  // Titles and recordings are those of the text materials: an attachment is neither.
  EXPECT_EQ(stage("materials")["available_memos"], 1);
  EXPECT_EQ(stage("materials")["selected_titles"], Value::array({"Budget review"}));
  ASSERT_EQ((*answer)["citations"].size(), 1u);
  // A media view is cited through the same ids as a passage, here by the [s3] in the reply.
  EXPECT_EQ((*answer)["citations"][0]["id"], "s3");
}

}  // namespace
}  // namespace ask_ai
