/*
 * Checks one model call from the inside out: the size check, the request body, the reading of
 * stream lines and the parsing of the reply, then the whole call over HTTP. The first tests work
 * on plain strings, with a manual clock where time matters. The later ones give
 * stream_local_completion() a handle on a FakeMemoryServer and look at what the scripted child
 * received. The restart test also swaps the journal's sink and puts the former one back at the
 * end.
 */
#include "memory/model_calls.h"

#include <gtest/gtest.h>

#include "core/journal.h"
#include "memory_model_fixture.h"

namespace memory::model_calls_tests {
namespace {

using core::json::Value;
using memory_test::FakeMemoryServer;
using memory_test::streamed_answer;

TEST(MemoryModelCalls, TheBudgetCountsBytesAgainstTheSmallerWindow) {
  const std::string system(705, 's');
  // System and user bytes are added and 2912 is held back. In the window of 8192 that leaves 8192
  // - 2912 - 705 = 4575 user bytes, and 4576 fail. In the window of 32768 the limit is 12767, and
  // 705 + 12767 + 2912 = 16384, so a larger window brings no more room.
  struct Case {
    size_t user_bytes;
    uint64_t window;
    bool fits;
  } cases[] = {{12767, 32768, true}, {12768, 32768, false}, {8192 - 705 - 2912, 8192, true},
               {8192 - 705 - 2912 + 1, 8192, false}};
  for (const auto& c : cases) {
    CompletionRequest request{system, std::string(c.user_bytes, 'u'), "m"};
    EXPECT_EQ(check_context_budget(request, c.window).has_value(), c.fits) << c.user_bytes << " in " << c.window;
  }
}

TEST(MemoryModelCalls, TheBodyAsksForAStreamedJsonReplyWithoutThinking) {
  auto body = core::json::parse(completion_body({"sys", "usr", "model-a"}));
  ASSERT_TRUE(body);
  // Comparing parsed values makes the key order irrelevant, while an extra field fails just as a
  // missing one does.
  EXPECT_EQ(*body, (Value{{"chat_template_kwargs", {{"enable_thinking", false}}},
                          {"max_tokens", 2400},
                          {"messages", Value::array({Value{{"content", "sys"}, {"role", "system"}},
                                                     Value{{"content", "usr"}, {"role", "user"}}})},
                          {"model", "model-a"},
                          {"response_format", {{"type", "json_object"}}},
                          {"stream", true},
                          {"temperature", 0.1}}));
}

TEST(MemoryModelCalls, StreamLinesFollowTheReadingRules) {
  // A manual clock, so that the test alone decides when enough time has passed for a progress
  // report.
  core::ManualClock clock;
  std::vector<uint64_t> ticks;
  StopCheck stop = [] { return core::Status{}; };
  ProgressHook progress = [&](uint64_t n) { ticks.push_back(n); };
  CompletionStream stream(stop, progress, clock);
  // The comment line and the blank line are passed over without an error.
  EXPECT_TRUE(stream.feed(": comment\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"h\xc3\xa9\"}}]}\n"));
  // No report came with the first piece; after this second the next one reports h, é, l, l, o as
  // 5, where bytes would give 6.
  clock.advance(std::chrono::seconds(1));
  // Ends in the middle of a line: "da" must be kept until the next feed brings "ta: ".
  EXPECT_TRUE(stream.feed("data: {\"choices\":[{\"delta\":{\"content\":\"llo\"},\"finish_reason\":\"length\"}]}\nda"));
  // Has no line break at its end, so only finish() shows that the line is complete. Its "stop"
  // then replaces the earlier "length".
  EXPECT_TRUE(stream.feed("ta: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}"));
  stream.finish();  // no [DONE]: the end of the body ends it normally
  EXPECT_FALSE(stream.error());
  auto reply = stream.take();
  EXPECT_EQ(reply.content, "h\xc3\xa9llo");
  EXPECT_EQ(reply.finish_reason, "stop");
  EXPECT_EQ(ticks, std::vector<uint64_t>{5});  // characters, not bytes

  CompletionStream broken(stop, progress, clock);
  // A data line that is not JSON makes feed() return false and sets the error.
  EXPECT_FALSE(broken.feed("data: {not json\n"));
  EXPECT_TRUE(broken.error());

  StopCheck stopping = [] { return core::Status(core::fail("stop now")); };
  CompletionStream stopped(stopping, progress, clock);
  // The line itself is a proper ending, yet the stop check prevails and its message becomes the
  // stream's error.
  EXPECT_FALSE(stopped.feed("data: [DONE]\n"));
  EXPECT_EQ(stopped.error(), "stop now");
}

TEST(MemoryModelCalls, RepliesParseBetweenTheOuterBraces) {
  // The reply is cut from the first "{" to the last "}", which drops the words and backticks
  // around it and keeps nested braces. A finish other than "stop", or none, is refused even when
  // the text would parse. In "} {" the last closing brace comes before the first opening one, so
  // the object counts as unclosed.
  struct Case {
    std::string content;
    std::optional<std::string> finish;
    std::string error;  // empty: parses
  } cases[] = {{"Sure: ```{\"a\":{\"b\":1}}``` done", "stop", ""},
               {"{\"a\":1}", "length", std::string(kIncompleteReply)},
               {"{\"a\":1}", std::nullopt, std::string(kIncompleteReply)},
               {"no braces", "stop", std::string(kNoStructuredReply)},
               {"} {\"a\":1", "stop", std::string(kUnclosedReply)},
               {"{\"a\":,}", "stop", std::string(kInvalidReply)}};
  for (const auto& c : cases) {
    auto parsed = parse_memory_reply({c.content, c.finish});
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.content;
      EXPECT_EQ(*parsed, (Value{{"a", {{"b", 1}}}}));
    } else {
      ASSERT_FALSE(parsed) << c.content;
      EXPECT_EQ(parsed.error().message, c.error) << c.content;
    }
  }
}

class MemoryModelServer : public ::testing::Test {
 protected:
  // A stop check that lets the call go on.
  StopCheck no_stop_ = [] { return core::Status{}; };
  vtest::TempDir dir_;
};

TEST_F(MemoryModelServer, SendsTheKeyAndReadsTheStreamedReply) {
  // The 12 bytes arrive as two deltas of 6, so an equal content shows that they were joined in
  // order.
  summary_test::FakeLlmServer llm(dir_, Value::array({streamed_answer("{\"facts\":[]}")}));
  MemoryServerHandle handle;
  handle.server = std::make_unique<FakeMemoryServer>(memory_test::server_base(llm), std::make_shared<std::atomic<bool>>(true));
  auto reply = stream_local_completion(handle, {"sys", "usr", "m"}, no_stop_, nullptr);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->content, "{\"facts\":[]}");
  EXPECT_EQ(reply->finish_reason, "stop");
  const Value requests = llm.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer test-key");
  // Compared as text: the bytes sent are those that completion_body() builds.
  EXPECT_EQ(requests[0]["body"], completion_body({"sys", "usr", "m"}));
}

TEST_F(MemoryModelServer, AnOverBudgetRequestSendsNothing) {
  summary_test::FakeLlmServer llm(dir_, Value::array({streamed_answer("{}")}));
  MemoryServerHandle handle;
  handle.server = std::make_unique<FakeMemoryServer>(memory_test::server_base(llm),
                                                     std::make_shared<std::atomic<bool>>(true), 4096);
  // 3 + 2000 bytes against 4096 - 2912 = 1184: the window of 4096 is what makes this request too
  // large.
  auto reply = stream_local_completion(handle, {"sys", std::string(2000, 'u'), "m"}, no_stop_, nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kOverBudget);
  EXPECT_EQ(llm.requests().size(), 0u);
}

// The server counts as alive here, so the failure comes from the HTTP answer, and its status has
// to show in the message.
TEST_F(MemoryModelServer, AnErrorStatusIsTheClientsText) {
  summary_test::FakeLlmServer llm(dir_, Value::array({Value{{"status", 503}}}));
  MemoryServerHandle handle;
  handle.server = std::make_unique<FakeMemoryServer>(memory_test::server_base(llm), std::make_shared<std::atomic<bool>>(true));
  auto reply = stream_local_completion(handle, {"sys", "usr", "m"}, no_stop_, nullptr);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("503"), std::string::npos) << reply.error().message;
}

TEST_F(MemoryModelServer, ALostServerIsRestartedOnceAndJournaled) {
  summary_test::FakeLlmServer llm(dir_, Value::array({streamed_answer("{}")}));
  auto sink = std::make_shared<runtime_journal::MemorySink>();
  // Returns the sink that was in place, which the last line of the test puts back.
  auto previous = runtime_journal::set_sink(sink);
  // False from the start, so the first ensure_alive() fails and the call has to turn to
  // handle.restart.
  auto dead = std::make_shared<std::atomic<bool>>(false);
  int restarts = 0;
  MemoryServerHandle handle;
  handle.server = std::make_unique<FakeMemoryServer>(memory_test::server_base(llm), dead);
  // The new server has a live flag of its own but points to the same child, so the retried call
  // finds its scripted answer there.
  handle.restart = [&]() -> core::Result<std::unique_ptr<MemoryServer>> {
    ++restarts;
    return std::make_unique<FakeMemoryServer>(memory_test::server_base(llm), std::make_shared<std::atomic<bool>>(true));
  };
  auto reply = stream_local_completion(handle, {"sys", "usr", "m"}, no_stop_, nullptr);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(restarts, 1);
  auto retries = sink->events_named("stage_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].module, "chain");
  EXPECT_EQ(retries[0].fields["runtime"], "fake");
  EXPECT_EQ(retries[0].fields["reason_code"], "retry_scheduled");
  EXPECT_EQ(retries[0].fields["ownership_verified"], false);

  // The same handle loses its server again: no second restart.
  handle.server = std::make_unique<FakeMemoryServer>(memory_test::server_base(llm), dead);
  // The handle remembers that its restart is used up, even though its server was replaced. The
  // call now ends with the error from ensure_alive().
  auto again = stream_local_completion(handle, {"sys", "usr", "m"}, no_stop_, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kRuntimeCouldNotStart);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(sink->events_named("stage_retry").size(), 1u);
  runtime_journal::set_sink(previous);
}

}  // namespace
}  // namespace memory::model_calls_tests
