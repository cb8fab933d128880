/*
 * Runs inference stages and plain generation against a scripted model server, and checks what is
 * sent, refused and recorded. StageCalls exercises run_inference_stage together with the turn's
 * trace, Generation exercises generate_with_local_model through its ports, and the TurnPrompts
 * tests need no server. Both fixtures read the requests back from the log kept beside the model.
 * Window limits are set from count_prompt_tokens, so the tests hit them to the exact token.
 */
#include "ask_ai_turn/local_generation.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"
#include "ask_ai_turn/turn_prompts.h"
#include "ask_ai_workflow/query_plan.h"
#include "ask_ai_workflow/scope.h"

namespace ask_ai {
namespace {

using core::json::Value;
using llama_fixture::json;

// The member names of each chat body as it went out, in their order: the body's, then those of
// each of its messages.
std::vector<std::vector<std::string>> chat_member_orders(const std::filesystem::path& requests) {
  // Several bodies would follow one another in one flat list; a body with two messages gives three
  // entries.
  std::vector<std::vector<std::string>> out;
  std::ifstream in(requests);
  for (std::string line; std::getline(in, line);) {
    const json r = json::parse(line);
    if (r["path"] != "/v1/chat/completions") continue;
    // The order is read from the raw request text with the order-keeping parser. A body that
    // cannot be parsed gives an empty result, which fails the caller's comparison.
    const auto body = core::json::parse_ordered(r["text"].get<std::string>());
    if (!body) return {};
    std::vector<std::string> names;
    for (const auto& [key, value] : body->items()) names.push_back(key);
    out.push_back(names);
    for (const auto& m : (*body)["messages"]) {
      names.clear();
      for (const auto& [key, value] : m.items()) names.push_back(key);
      out.push_back(names);
    }
  }
  return out;
}

// Gives the tests a running server, a turn whose trace they can inspect, and the chat requests
// that really went out. A test compares the trace with chats() to tell what was recorded from what
// was sent.
class StageCalls : public ::testing::Test {
 protected:
  // The script has to be in place before the wait, since it fixes how the model "m" will answer.
  // The default, an empty object, is for tests that expect no reply.
  ask_ai_runtime::ServerHandle start(const json& script = json::object()) {
    fx.answer_model("m", script);
    auto ready = ask_ai_runtime::await_runtime_ready_for_answer(fx.host, "m", std::make_shared<core::CancelFlag>());
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
    return ask_ai_runtime::ServerHandle::from(std::move(*ready), &fx.host->registry());
  }
  TurnContext turn(const Value& request = Value{{"retrieval_scope", "workspace"}}) {
    TurnContext t;
    t.run_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    t.cancel = std::make_shared<std::atomic<bool>>(false);
    t.trace = new_trace(t.run_id, "2026-12-27T00:00:00Z", request);
    t.trace["calls"] = Value::array();
    // Counts the writes instead of storing the trace. It captures the fixture, so a turn must not
    // outlive the test.
    t.trace_writer = [this](const Value&) {
      ++writes;
      return core::Status();
    };
    return t;
  }
  // Keeps only chat completions, so token counting and other requests do not disturb the counts.
  // With no log file the result is empty.
  std::vector<json> chats() const {
    std::vector<json> out;
    std::ifstream in(fx.root() / "models" / "m.gguf.requests.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (auto r = json::parse(line); r["path"] == "/v1/chat/completions") out.push_back(r["body"]);
    return out;
  }
  static StageCall answer_call(uint64_t allowance) {
    StageCall c;
    c.stage = "answer";
    c.system_prompt = "Be brief.";
    // An object rather than a string, so that the tests also cover its conversion to JSON text.
    c.user_content = Value{{"question", "q"}};
    c.answer_allowance = allowance;
    c.stream_deltas = true;
    return c;
  }

  llama_fixture::LlamaServerFixture fx;
  int writes = 0;
};

TEST_F(StageCalls, PromptPlusAllowanceEqualToTheWindowIsSentOneMoreIsRefused) {
  auto server = start({{"reply", "fine"}});
  auto t = turn();
  const auto call = answer_call(100);
  // Counts the very messages the stage will build, so the window below can be set to the exact
  // token. The count already includes the safety margin.
  const auto measured = count_prompt_tokens(server, build_chat_messages(call.system_prompt, call.user_content), {});
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_GT(*measured, kPromptTokenMargin);
  // If the prompt measures 300, a window of 400 just holds it with the allowance of 100, and the
  // 399 set further down is one too few.
  server.server->set_context_tokens(*measured + 100);
  auto sent = run_inference_stage(t, server, call);
  ASSERT_TRUE(sent) << sent.error().message;
  // The stage returns the streamed text untrimmed, and the call record holds the same text.
  EXPECT_EQ(*sent, "fine ");
  server.server->set_context_tokens(*measured + 99);
  auto refused = run_inference_stage(t, server, call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kStageContextExceeded);
  // Only the call that reached the server is recorded.
  ASSERT_EQ(t.trace["calls"].size(), 1u);
  const Value& record = t.trace["calls"][0];
  EXPECT_EQ(record["prompt_tokens_with_margin"], *measured);
  EXPECT_EQ(record["output"], "fine ");
  EXPECT_EQ(record["finish_reason"], "stop");
  EXPECT_TRUE(record["error"].is_null());
  const auto bodies = chats();
  // Two calls were made but one body arrived, so the refusal came before anything was sent.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["temperature"], 0);
  EXPECT_EQ(bodies[0]["max_tokens"], 100);
  EXPECT_EQ(bodies[0]["stream_options"]["include_usage"], true);
  EXPECT_EQ(bodies[0]["chat_template_kwargs"]["enable_thinking"], false);
  // The grammar belongs to planner calls; an answer must go out without it.
  EXPECT_FALSE(bodies[0].contains("grammar"));
  // An object as user content is sent as its JSON text.
  EXPECT_EQ(bodies[0]["messages"][1]["content"], R"({"question":"q"})");
}

TEST_F(StageCalls, AFailedStageLeavesItsCallRecordWithThePartialOutput) {
  // The stream breaks off after one piece, with neither a finish reason nor a done marker, so the
  // stage fails when text has already arrived.
  auto server = start({{"sse", "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n"}});
  auto t = turn();
  auto failed = run_inference_stage(t, server, answer_call(100));
  ASSERT_FALSE(failed);
  ASSERT_EQ(t.trace["calls"].size(), 1u);
  EXPECT_EQ(t.trace["calls"][0]["output"], "half");
  EXPECT_EQ(t.trace["calls"][0]["error"], failed.error().message);
  // The failed call must also have been written out, not just kept in memory.
  EXPECT_GE(writes, 1);
}

TEST_F(StageCalls, TheCallRecordKeepsNoMediaPayload) {
  auto server = start({{"reply", "fine"}});
  // A wide window, so that the size of the media prompt cannot cause a refusal here.
  server.server->set_context_tokens(100000);
  auto t = turn();
  auto call = answer_call(100);
  call.user_content = Value::array({Value{{"type", "text"}, {"text", "q"}},
                                    Value{{"type", "input_audio"}, {"input_audio", {{"data", "UklGRg=="}, {"format", "wav"}}}}});
  auto sent = run_inference_stage(t, server, call);
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(t.trace["calls"].size(), 1u);
  const Value& parts = t.trace["calls"][0]["request"]["messages"][1]["content"];
  EXPECT_EQ(parts[0]["text"], "q");
  // The trace replaces the audio with a note, while the body sent to the server, checked next,
  // still carries the data. Stripping must therefore work on a copy of the request.
  EXPECT_EQ(parts[1], (Value{{"type", "input_audio"}, {"payload", "omitted; see supplied media receipts"}}));
  EXPECT_EQ(chats().at(0)["messages"][1]["content"][1]["input_audio"]["data"], "UklGRg==");
}

TEST_F(StageCalls, TheScopeDirectiveIsPutInFrontOnce) {
  auto server = start({{"reply", "{}"}});
  const Value request{{"retrieval_scope", "recording"},
                      {"focus", {{"memo_id", "m1"}, {"summary_id", "s1"}, {"summary_revision", 3}}}};
  // Built from the same request as the turn, so it is the text the stage itself should put in
  // front.
  const std::string directive = ask_ai_workflow::scope_instruction(request);
  auto t = turn(request);
  StageCall planner;
  planner.stage = "classifying";
  planner.system_prompt = std::string(kPlannerPrompt);
  planner.user_content = planner_message("q", Value::array());
  planner.planner_grammar = true;
  planner.answer_allowance = 400;
  planner.scope_directive = true;
  ASSERT_TRUE(run_inference_stage(t, server, planner));
  StageCall answer = answer_call(100);
  // This prompt already starts with the directive, so asking for it again must leave the prompt
  // unchanged. The planner prompt above lacks it and gets it added.
  answer.system_prompt = directive + "Already scoped.";
  answer.scope_directive = true;
  ASSERT_TRUE(run_inference_stage(t, server, answer));
  const auto bodies = chats();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["messages"][0]["content"], directive + std::string(kPlannerPrompt));
  EXPECT_EQ(bodies[0]["grammar"], ask_ai_workflow::plan_grammar());
  EXPECT_EQ(bodies[1]["messages"][0]["content"], directive + "Already scoped.");
}

// Compares the member names as a list, so a moved, added or missing member fails. The two
// `message` entries are the system and the user message.
TEST_F(StageCalls, TheStageBodyGoesOutInTheOrderOfTheChatInterface) {
  auto server = start({{"reply", "{}"}});
  auto t = turn();
  StageCall planner;
  planner.stage = "classifying";
  planner.system_prompt = std::string(kPlannerPrompt);
  planner.user_content = planner_message("q", Value::array());
  planner.planner_grammar = true;
  planner.answer_allowance = 400;
  ASSERT_TRUE(run_inference_stage(t, server, planner));
  const std::vector<std::string> message{"role", "content"};
  EXPECT_EQ(chat_member_orders(fx.root() / "models" / "m.gguf.requests.jsonl"),
            (std::vector<std::vector<std::string>>{
                {"messages", "temperature", "max_tokens", "stream", "stream_options", "chat_template_kwargs", "grammar"},
                message,
                message}));
}

TEST_F(StageCalls, CancelBeforeTheCallSendsNothing) {
  auto server = start();
  auto t = turn();
  // The server is already running, so an empty request list is due to the flag and not to a
  // missing server.
  t.cancel->store(true);
  auto stopped = run_inference_stage(t, server, answer_call(10));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kStoppedByUser);
  EXPECT_TRUE(chats().empty());
  EXPECT_TRUE(t.trace["calls"].empty());
}

TEST(TurnPrompts, LanguageLineBudgetAndPassages) {
  // One ideograph in an English sentence is enough for the Chinese instruction, while text in kana
  // alone gets the general one.
  EXPECT_EQ(language_line("Was the 会 held?"), "请用中文回答。");
  EXPECT_EQ(language_line("かな だけ"), "Answer in the user's language.");
  // The budget is a quarter of the window, rounded down and capped at 1200: 4799 / 4 is 1199.75
  // and gives 1199, and 4800 is the first window to reach the cap.
  EXPECT_EQ(output_budget(4096), 1024u);
  EXPECT_EQ(output_budget(4799), 1199u);
  EXPECT_EQ(output_budget(4800), 1200u);
  EXPECT_EQ(output_budget(100000), 1200u);

  std::vector<Value> items = {Value{{"id", "s1"}, {"canonical_id", "a"}, {"merge_source_ids", Value::array({"b", "zz"})}, {"text", "x"}},
                              Value{{"id", "s2"}, {"canonical_id", "b"}, {"text", "y"}},
                              Value{{"id", "s3"}, {"canonical_id", "a"}, {"text", "z"}}};
  // The order {2, 0, 1} with a limit of 2 yields s3 and s1. Both have the canonical id "a" and
  // share family-1. "b" is still named as family-2 although its passage s2 is cut, and "zz", which
  // matches no item, is left out.
  const Value p = passage_payload(items, {2, 0, 1}, 2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["id"], "s3");
  EXPECT_EQ(p[0]["family"], "family-1");
  EXPECT_EQ(p[1]["related_families"], Value::array({"family-2"}));
  EXPECT_TRUE(p[1]["media_start"].is_null());

  const std::string system = answer_system_prompt(ask_ai::PlanIntent::Recording, Value{{"question", "Budget?"}});
  EXPECT_TRUE(system.starts_with("You are Ask AI, the recording assistant inside Vesperlyn."));
  EXPECT_TRUE(system.ends_with("routes in an answer.\nAnswer in the user's language."));
  EXPECT_NE(system.find("distinct from commitments.\n\nWhen original audio"), std::string::npos);
}

TEST(TurnPrompts, TrimmingKeepsRequiredPassagesFirstInLogarithmicRounds) {
  std::vector<Value> items;
  for (int i = 0; i < 10; ++i) items.push_back(Value{{"id", "s" + std::to_string(i + 1)}, {"canonical_id", "m"}, {"text", "t"}});
  FitInput input;
  // Passages 7 and 9 are required but stand late in the order, so they survive only if trimming
  // moves them to the front.
  input.passages = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  input.required_focus = {7, 9};
  int checks = 0;
  // Stands in for the token count: up to six passages fit. The counter shows how often the costly
  // check would run.
  const FitCheck fits = [&](const Value& payload) -> core::Result<bool> {
    ++checks;
    return payload["materials"].size() <= 6;
  };
  const auto identity = [](const Value& v) { return v; };
  auto fitted = fit_answer(Value{{"question", "q"}, {"materials", Value::array()}}, items, input, identity, fits);
  ASSERT_TRUE(fitted) << fitted.error().message;
  EXPECT_TRUE(fitted->trimmed);
  // The two required passages come first, then the others in their old order until six are
  // reached.
  EXPECT_EQ(fitted->passages, (std::vector<size_t>{7, 9, 0, 1, 2, 3}));
  EXPECT_EQ(fitted->kept, 6u);
  EXPECT_EQ(fitted->dropped, 4u);
  EXPECT_EQ(fitted->required, 2u);
  EXPECT_EQ(fitted->payload["materials"].size(), 6u);
  // One full check, one for the required passages, then ceil(log2(10 - 2)) rounds.
  EXPECT_LE(checks, 2 + 3);

  // Nothing fits, not even the smallest payload, so the message depends on what was asked for:
  // with a focus it speaks of the focus, without one of the sources, and for a history-only turn
  // of the conversation.
  const FitCheck never = [](const Value&) -> core::Result<bool> { return false; };
  input.has_focus = true;
  EXPECT_EQ(fit_answer(Value::object(), items, input, identity, never).error().message, kFocusBudgetExceeded);
  input.has_focus = false;
  input.required_focus.clear();
  EXPECT_EQ(fit_answer(Value::object(), items, input, identity, never).error().message, kSourceBudgetExceeded);
  input.history_only = true;
  EXPECT_EQ(fit_answer(Value::object(), items, input, identity, never).error().message, kConversationBudgetExceeded);
}

}  // namespace
}  // namespace ask_ai

namespace ask_ai {
namespace {

// Supplies the ports for generate_with_local_model: a real queue and a start function that sizes
// the server's window around the current messages. Each test gets its own queue and cancel flag,
// so a cancelled run does not affect another test.
class Generation : public ::testing::Test {
 protected:
  // The server's window is set so that the prompt and the 2,048-token reserve leave `spare` tokens.
  GenerationPorts ports(const json& script, int64_t spare) {
    fx.answer_model("m", script);
    GenerationPorts p;
    p.queue = queue;
    p.start_server = [this, spare](const RunCancelFlag&) -> core::Result<ask_ai_runtime::ServerHandle> {
      auto ready = TRY(ask_ai_runtime::await_runtime_ready_for_answer(fx.host, "m", std::make_shared<core::CancelFlag>()));
      auto handle = ask_ai_runtime::ServerHandle::from(std::move(ready), &fx.host->registry());
      // The system prompt must be the one that generate passes on; a different text would shift
      // the count and with it the exact limit.
      Value all = Value::array({Value{{"role", "system"}, {"content", "Be brief."}}});
      for (const auto& m : messages) all.push_back(m);
      const uint64_t n = TRY(count_prompt_tokens(handle, all, {}));
      // Added as signed numbers so that a spare of -1 takes one token away. With a prompt of 200
      // tokens the window becomes 200 + 2,048 - 1 = 2,247.
      handle.server->set_context_tokens(static_cast<uint64_t>(static_cast<int64_t>(n + kGenerationMaxTokens) + spare));
      return handle;
    };
    return p;
  }
  core::Result<std::string> generate(const json& script, int64_t spare = 0) {
    return generate_with_local_model(ports(script, spare), "Be brief.", messages, cancel);
  }

  llama_fixture::LlamaServerFixture fx;
  inference_queue::QueueHandle queue = inference_queue::InferenceQueue::create();
  Value messages = Value::array({Value{{"role", "user"}, {"content", "What was decided?"}}});
  RunCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// Spare 0 is the smallest window accepted and -1 the first refused. The reply keeps its outer
// spaces, so generation does not trim.
TEST_F(Generation, TheReserveMayFillTheWindowExactly) {
  auto fits = generate({{"reply", "  Ship it.  "}}, 0);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(*fits, "  Ship it.  ");
  auto over = generate({{"reply", "x"}}, -1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, kRecordingWindowExceeded);
}

TEST_F(Generation, TheBodyGoesOutInTheOrderOfTheChatInterface) {
  ASSERT_TRUE(generate({{"reply", "Ship it."}}));
  const std::vector<std::string> message{"role", "content"};
  // Unlike the body of a stage, this one has neither stream options nor a grammar.
  EXPECT_EQ(chat_member_orders(fx.root() / "models" / "m.gguf.requests.jsonl"),
            (std::vector<std::vector<std::string>>{
                {"messages", "temperature", "max_tokens", "stream", "chat_template_kwargs"}, message, message}));
}

TEST_F(Generation, RepliesWithoutTextAndFailedExchanges) {
  // A reply of nothing but spaces and line feeds counts as no text, which is a different error
  // from the failed exchange on the next line.
  EXPECT_EQ(generate({{"reply", " \n \n"}}).error().message, kNoText);
  EXPECT_EQ(generate({{"chat_status", 503}}).error().message, kGenerationIncomplete);
  // The flag is shared by later calls in the same test and stays set, so the cancelled run has to
  // come last.
  cancel->store(true);
  EXPECT_EQ(generate({{"reply", "x"}}).error().message, kStoppedByUser);
}

}  // namespace
}  // namespace ask_ai
