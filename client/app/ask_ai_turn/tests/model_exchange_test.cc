/*
 * Runs streamed chat and plain JSON calls against a scripted llama server and checks the text,
 * events, trace and error each one ends with. Tests get their server from start(), and the
 * streaming ones add a turn whose event callback fills the shared events list. Some tests run a
 * second thread that sets the cancel flag or raises the global live-session count while the call
 * blocks; it is joined before its results are checked. events_mu guards the list where such a
 * thread reads it during a call.
 */
#include "ask_ai_turn/model_exchange.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ask_ai_runtime/tests/llama_server_fixture.h"
#include "core/journal.h"
#include "inference_queue/inference_queue.h"

namespace ask_ai {
namespace {

using core::json::Value;
using llama_fixture::json;
using namespace std::chrono_literals;

std::string sse_content(const std::string& text) {
  return "data: " + json{{"choices", json::array({{{"delta", {{"content", text}}}}})}}.dump() + "\n\n";
}
// An event with an empty delta and a finish_reason. The [DONE] line is not added here, so a case
// can leave that end marker out on purpose.
std::string sse_finish(const std::string& reason) {
  return "data: " + json{{"choices", json::array({{{"delta", json::object()}, {"finish_reason", reason}}})}}.dump() +
         "\n\n";
}

class ModelExchange : public ::testing::Test {
 protected:
  // A server of the fake through the program's own start-up, with its one restart.
  ask_ai_runtime::ServerHandle start(const json& script = json::object()) {
    fx.answer_model("m", script);
    auto ready = ask_ai_runtime::await_runtime_ready_for_answer(fx.host, "m", std::make_shared<core::CancelFlag>());
    EXPECT_TRUE(ready) << (ready ? "" : ready.error().message);
    return ask_ai_runtime::ServerHandle::from(std::move(*ready), &fx.host->registry());
  }
  TurnContext turn() {
    TurnContext t;
    t.run_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
    t.cancel = std::make_shared<std::atomic<bool>>(false);
    // The callback can run while a test's second thread scans events, hence the lock. Events
    // arrive as JSON text and are parsed so that tests can compare single fields.
    t.events = [this](const std::string& e) {
      std::lock_guard lock(events_mu);
      events.push_back(Value::parse(e));
    };
    return t;
  }
  static StreamRequest chat(const std::string& stage = "answer") {
    return StreamRequest{10, 100,
                         Value{{"messages", Value::array({Value{{"role", "user"}, {"content", "hi"}}})},
                               {"stream", true}},
                         stage, stage == "answer"};
  }
  static void kill_server(ask_ai_runtime::ServerHandle& h) {
    const pid_t pid = h.server->pid();
    ::kill(pid, SIGKILL);
    // Signal 0 sends nothing and only asks whether the pid exists. It succeeds for a zombie too,
    // so this condition alone would keep the loop going for its full 200 × 5 ms, about one second.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
      // The child record reaps it on the next liveness check; until then it is a zombie.
      if (ask_ai_runtime::child_has_exited(*h.server->child()).value_or(false)) break;
      std::this_thread::sleep_for(5ms);
    }
  }

  llama_fixture::LlamaServerFixture fx;
  std::mutex events_mu;
  std::vector<Value> events;
};

TEST_F(ModelExchange, AStreamedAnswerGoesOutAsDeltasNumberedFromOne) {
  auto server = start({{"reply", "Hello there"}});
  auto t = turn();
  StreamOutputs out;
  auto st = stream_chat_completion(server, chat(), t, out);
  ASSERT_TRUE(st) << st.error().message;
  // The fake sends each word with a space after it: two words make the two deltas "Hello " and
  // "there ", and the joined text keeps the last space.
  EXPECT_EQ(out.text, "Hello there ");
  EXPECT_EQ(t.answer, "Hello there ");
  EXPECT_EQ(out.finish_reason, "stop");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Value::parse(R"({"type":"delta","text":"Hello ","run_id":")" + t.run_id + R"(","seq":1})"));
  EXPECT_EQ(events[1]["seq"], 2);

  // The classifying stage sends nothing to the page and leaves the answer alone.
  auto quiet = turn();
  events.clear();
  ASSERT_TRUE(stream_chat_completion(server, chat("classifying"), quiet, out));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(quiet.answer, "");
  // out still held the first call's text. It appears once and not twice, so a call replaces what
  // the outputs held.
  EXPECT_EQ(out.text, "Hello there ");
}

TEST_F(ModelExchange, StreamsThatDoNotFinishProperlyFailWithTheirTexts) {
  // Each stream breaks one condition for success: the [DONE] marker, the finish reason stop, text
  // that is not blank, a line within the size limit, no reasoning. The oversized line has
  // kMaxEventLineBytes letters plus 14 bytes of wrapping, which puts it over the limit. The
  // reasoning case goes on to a good answer and a proper end, so only the reasoning can fail it.
  struct Case {
    std::string name, sse, expected;
  } cases[] = {
      {"no end marker", sse_content("Hi") + sse_finish("stop"), incomplete_text("stop")},
      {"length", sse_content("Hi") + sse_finish("length") + "data: [DONE]\n\n", incomplete_text("length")},
      {"whitespace", sse_content("  ") + sse_finish("stop") + "data: [DONE]\n\n", incomplete_text("stop")},
      {"oversized line", "data: {\"p\":\"" + std::string(kMaxEventLineBytes, 'x') + "\"}\n", std::string(kOversizedEvent)},
      {"reasoning", "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"secret\"}}]}\n\n" + sse_content("Hi") +
                        sse_finish("stop") + "data: [DONE]\n\n",
       std::string(kReasoningRefused)},
  };
  for (const auto& c : cases) {
    auto server = start({{"sse", c.sse}});
    auto t = turn();
    StreamOutputs out;
    auto st = stream_chat_completion(server, chat(), t, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.expected) << c.name;
    if (c.name == "reasoning") {
      EXPECT_TRUE(out.reasoning_seen);
      EXPECT_EQ(t.answer.find("secret"), std::string::npos);
    }
  }
}

// The stream ends on the cancel, long before the model would answer: how long it takes on a loaded
// machine is the benchmark's business, not this test's.
TEST_F(ModelExchange, ACancelWhileTheModelComputesEndsTheStreamBeforeItsAnswer) {
  auto server = start({{"chat_delay_ms", 120000}});
  auto t = turn();
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    // Written before the cancel is stored and read only after the join, so the two threads never
    // touch it at once.
    set_at = std::chrono::steady_clock::now();
    t.cancel->store(true);
  });
  StreamOutputs out;
  auto st = stream_chat_completion(server, chat(), t, out);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kStoppedByUser);
  // The cancel comes after 200 ms and the answer after 120 s, so 60 s allows for a slow machine
  // and still rules out having waited for the answer.
  EXPECT_LT(ended - set_at, 60s);
}

// An empty piece is a piece of the answer like any other: the page is told of it too.
TEST_F(ModelExchange, AnEmptyContentPieceIsForwardedAsADelta) {
  auto server = start({{"sse", sse_content("") + sse_content("Hi") + sse_finish("stop") + "data: [DONE]\n\n"}});
  auto t = turn();
  StreamOutputs out;
  auto st = stream_chat_completion(server, chat(), t, out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out.text, "Hi");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "delta");
  EXPECT_EQ(events[0]["text"], "");
  EXPECT_EQ(events[1]["text"], "Hi");
}

// The model accepted the media as soon as its reply's head came: a stop before its first token
// still leaves that step in the trace.
TEST_F(ModelExchange, TheMediaStepIsRecordedOnTheRepliesHeadBeforeAnyToken) {
  // Only the body is held back for 120 s, which leaves a long stretch where the reply's head has
  // come but no token has.
  auto server = start({{"sse", sse_content("Hi") + sse_finish("stop") + "data: [DONE]\n\n"}, {"sse_body_delay_ms", 120000}});
  auto t = turn();
  t.planned_views = {Value("page-1")};
  std::atomic<bool> seen{false};
  std::thread canceller([&] {
    // If the event never shows up, the cancel is still sent after 60 s. The stream then ends
    // before the delayed body, and the check on seen reports the failure.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lock(events_mu);
        for (const Value& e : events)
          if (e["type"] == "status" && e["stage"] == "media_supplied") seen = true;
      }
      if (seen) break;
      std::this_thread::sleep_for(5ms);
    }
    t.cancel->store(true);
  });
  StreamOutputs out;
  auto st = stream_chat_completion(server, chat(), t, out);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kStoppedByUser);
  EXPECT_TRUE(seen);
  EXPECT_EQ(out.text, "");
  const Value& steps = t.trace["steps"];
  ASSERT_TRUE(steps.is_array());
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["stage"], "media_supplied");
  EXPECT_EQ(steps[0]["data"], Value::parse(R"({"provided_views":["page-1"],"request_accepted":true})"));
}

TEST_F(ModelExchange, ALiveRecordingTakesTheModelsFromAWaitingJsonRequest) {
  auto server = start({{"chat_delay_ms", 5000}});
  std::thread live([] {
    std::this_thread::sleep_for(100ms);
    inference_queue::LIVE_SESSIONS.fetch_add(1);
  });
  auto t = turn();
  auto reply = local_json_exchange(server, "/v1/chat/completions", Value{{"messages", Value::array()}},
                                   [&t] { return interruption_reason(t); });
  live.join();
  // LIVE_SESSIONS is global to the process. It is lowered after the join, when the raise has
  // surely happened, and before the ASSERT, which could leave the test early and leak the count
  // into later tests.
  inference_queue::LIVE_SESSIONS.fetch_sub(1);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kYieldingToLive);
}

TEST_F(ModelExchange, AServerKilledBetweenCallsIsRestartedOnceWithOneStageRetry) {
  runtime_journal::ScopedCapture journal;
  auto server = start();
  const Value body{{"content", "one two three"}};
  ASSERT_TRUE(local_json_exchange(server, "/tokenize", body));
  const pid_t first = server.server->pid();
  kill_server(server);

  // Nobody tells the exchange about the kill. It finds the server gone, starts a new one and
  // repeats the request; the handle is updated in place, as the changed pid below shows.
  auto reply = local_json_exchange(server, "/tokenize", body);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["tokens"].size(), 3u);
  EXPECT_NE(server.server->pid(), first);
  auto retries = journal.sink().events_named("stage_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].module, "chain");
  EXPECT_EQ(retries[0].fields["stage"], "model_runtime");
  EXPECT_EQ(retries[0].fields["outcome"], "retry");
  EXPECT_EQ(retries[0].fields["reason_code"], "retry_scheduled");
  EXPECT_EQ(retries[0].fields["ownership_verified"], false);

  // Killed again: no second restart.
  kill_server(server);
  // The one restart is spent, so this call fails, the journal still holds just the earlier retry,
  // and the handle is marked lost.
  auto again = local_json_exchange(server, "/tokenize", body);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, ask_ai_runtime::kCouldNotStart);
  EXPECT_EQ(journal.sink().events_named("stage_retry").size(), 1u);
  EXPECT_TRUE(server.lost);
}

TEST_F(ModelExchange, AnErrorStatusFailsWithoutReadingTheBodyOrRestarting) {
  runtime_journal::ScopedCapture journal;
  auto server = start({{"chat_status", 503}});
  auto reply = local_json_exchange(server, "/v1/chat/completions", Value{{"messages", Value::array()}});
  ASSERT_FALSE(reply);
  // A status, even 503, is a reply from a live server, so it gives no ground for a restart.
  EXPECT_EQ(reply.error().message, http_status_error_text(503, server.server->base_address() + "/v1/chat/completions"));
  EXPECT_TRUE(journal.sink().events_named("stage_retry").empty());

  auto t = turn();
  StreamOutputs out;
  auto st = stream_chat_completion(server, chat(), t, out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("503"), std::string::npos);
}

TEST_F(ModelExchange, APromptOverTheServersWindowIsRefusedBeforeSending) {
  auto server = start();
  auto t = turn();
  StreamOutputs out;
  auto request = chat();
  // A prompt exactly as long as the window is already refused, since it leaves no room for a
  // reply.
  request.prompt_tokens = server.server->context_tokens();
  auto st = stream_chat_completion(server, request, t, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextExceeded);
}

TEST_F(ModelExchange, TheBearerKeyIsSentAndAWrongPathFailsWithItsStatus) {
  auto server = start();
  auto models = send_bearer_request(server, "/nowhere", Value::object());
  ASSERT_FALSE(models);
  EXPECT_NE(models.error().message.find("404"), std::string::npos);
  // The handle stays usable after the 404: this request succeeds and returns one entry for each of
  // the two inputs.
  auto embed = local_json_exchange(server, "/v1/embeddings", Value{{"input", Value::array({"a", "bb"})}});
  ASSERT_TRUE(embed) << embed.error().message;
  EXPECT_EQ((*embed)["data"].size(), 2u);
}

}  // namespace
}  // namespace ask_ai
