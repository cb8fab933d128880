/*
 * Counts connections and requests at a loopback HTTP server to show when the translation engine
 * reuses a connection and when it opens a new one. CountedRuntime stands in for starting a model
 * process, and each CountedServer it returns shares a flag with the test, which can declare that
 * server dead at any moment. The first test goes through the whole engine; the others call
 * send_translation_request with a ModelConnection of their own.
 */
#include "translation/model_request.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "testing/loopback_server.h"
#include "translation/engine.h"

namespace translation::model_request_tests {
namespace {

using core::json::Value;

// Answers the engine's three calls at once, over connections kept as a local model server keeps
// them (the log tells them apart: one accepted connection keeps one client port).
class CountingModelServer : public vtest::LoopbackServer {
 public:
  // The limits are far above what a test uses, so the server does not close a connection between
  // requests. A rise in the count therefore comes from the client's side.
  CountingModelServer() : LoopbackServer(vtest::KeepAlive{.max_requests = 100000, .idle = std::chrono::seconds(10)}) {
    const std::string json = "application/json";
    reply("POST", "/apply-template", {.body = R"({"prompt":"<p>"})", .content_type = json});
    reply("POST", "/tokenize", {.body = R"({"tokens":[1,2,3]})", .content_type = json});
    reply("POST", "/v1/chat/completions",
          {.body = R"({"choices":[{"finish_reason":"stop","message":{"content":"We agreed on the plan."}}]})",
           .content_type = json});
    // The 400 ms delay leaves time for a caller to give way while the reply is still outstanding.
    delay("POST", "/slow", std::chrono::milliseconds(400), {.body = "{}", .content_type = json});
    reply("POST", "/fast", {.body = R"({"ok":true})", .content_type = json});
  }
  std::string base() const { return url(""); }
  int requests() const { return static_cast<int>(LoopbackServer::requests().size()); }
};

class CountedServer final : public ModelServer {
 public:
  // The flag is shared, not copied, so the test can flip it after the server object has been
  // handed over to the engine.
  CountedServer(std::string base, std::shared_ptr<std::atomic<bool>> dead) : base_(std::move(base)), dead_(std::move(dead)) {}
  core::Result<std::string> ensure_alive() override {
    if (dead_->load()) return core::fail(std::string(kRuntimeCouldNotStart));
    return base_;
  }
  std::string access_key() const override { return "secret-key"; }
  uint64_t context_tokens() const override { return kResidentContextTokens; }
  Value runtime_descriptor() const override { return Value{{"backend", "counted"}}; }

 private:
  std::string base_;
  std::shared_ptr<std::atomic<bool>> dead_;
};

class CountedRuntime final : public ModelRuntime {
 public:
  explicit CountedRuntime(std::string base) : base_(std::move(base)) {}
  core::Result<std::unique_ptr<ModelServer>> start_server(std::string_view, const core::SharedCancelFlag&,
                                                          bool) override {
    ++starts;
    // Each start gets a new flag. Setting the old one kills only the old server, and dead refers
    // to the latest server from here on.
    dead = std::make_shared<std::atomic<bool>>(false);
    // A replacement has the same address as its predecessor, so only the connection count can show
    // that the engine did not carry the old connection over.
    return std::make_unique<CountedServer>(base_, dead);
  }
  uint64_t live_session_count() override { return 0; }
  bool shutting_down() override { return false; }

  int starts = 0;
  std::shared_ptr<std::atomic<bool>> dead;

 private:
  std::string base_;
};

// The source is Chinese and the target English, matching the English reply that the server is set
// up to give. Each request gets a cancel flag of its own.
TranslationRequest zh_request(std::string_view text) {
  return TranslationRequest{text, "en", "qwen3.5-2b", "", false, std::make_shared<core::CancelFlag>()};
}

TEST(TranslationModelConnection, OneResidentServerServesEveryRequestOverOneConnection) {
  CountingModelServer model;
  CountedRuntime runtime(model.base());
  TranslationEngine engine(runtime);
  for (int i = 0; i < 20; ++i) {
    auto out = engine.translate(zh_request("我们同意了计划"));
    ASSERT_TRUE(out) << out.error().message;
  }
  // Twenty translations with three calls each, template, token count and completion, make 60
  // requests.
  EXPECT_EQ(model.requests(), 60);
  EXPECT_EQ(model.connections(), 1u);

  // A server found dead is replaced, and the new one gets a connection of its own.
  runtime.dead->store(true);
  ASSERT_TRUE(engine.translate(zh_request("我们同意了计划")));
  EXPECT_EQ(runtime.starts, 2);
  EXPECT_EQ(model.connections(), 2u);
  ASSERT_TRUE(engine.translate(zh_request("我们同意了计划")));
  // Still two: the replacement server's connection is kept for later requests as well.
  EXPECT_EQ(model.connections(), 2u);

  // So does a server started again after a release.
  engine.release();
  ASSERT_TRUE(engine.translate(zh_request("我们同意了计划")));
  EXPECT_EQ(runtime.starts, 3);
  EXPECT_EQ(model.connections(), 3u);
}

TEST(TranslationModelConnection, ARequestThatGivesWayLeavesItsConnectionBehind) {
  CountingModelServer model;
  CountedServer server(model.base(), std::make_shared<std::atomic<bool>>(false));
  ModelConnection connection;
  const GiveWay never = [] { return false; };
  ASSERT_TRUE(send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection));
  ASSERT_TRUE(send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection));
  EXPECT_EQ(model.connections(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  // The callback asks to give way from the first moment, so the call should end long before its
  // timeout of five seconds.
  auto yielded = send_translation_request(server, "/slow", Value::object(), std::chrono::seconds(5),
                                          [] { return true; }, connection);
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error().message, kYieldedToLive);
  // Below the 400 ms that /slow needs, which proves that the caller did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));

  // The half-answered connection is not reused: the next reply comes over a new one, whole.
  auto after = send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection);
  ASSERT_TRUE(after) << after.error().message;
  // The reply to /slow is an empty object. Finding ok here shows that the late answer was not
  // taken for this request's reply.
  EXPECT_EQ((*after)["ok"], true);
  EXPECT_EQ(model.connections(), 2u);

  // A request with a connection of its own closes it when done.
  ASSERT_TRUE(send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never));
  EXPECT_EQ(model.connections(), 3u);
}

TEST(TranslationModelConnection, AServerGoneBeforeSendingGetsNoRequestAndTheConnectionStaysUsable) {
  CountingModelServer model;
  auto dead = std::make_shared<std::atomic<bool>>(false);
  CountedServer server(model.base(), dead);
  ModelConnection connection;
  const GiveWay never = [] { return false; };
  ASSERT_TRUE(send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection));
  dead->store(true);
  auto refused = send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRuntimeCouldNotStart);
  // Only the first request reached the server. The check that it is alive comes before sending, so
  // the refusal cost no traffic.
  EXPECT_EQ(model.requests(), 1);
  dead->store(false);
  ASSERT_TRUE(send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection));
  // The refusal did not touch the open connection, so once the server reports itself alive again
  // the same connection carries the next request.
  EXPECT_EQ(model.connections(), 1u);
}

}  // namespace
}  // namespace translation::model_request_tests
