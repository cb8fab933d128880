#include "translation/model_request.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "translation/engine.h"

namespace translation::model_request_tests {
namespace {

using core::json::Value;

// Answers the engine's three calls at once and tells apart the connections they came over (by
// the client's port: one accepted connection keeps one port).
class CountingModelServer {
 public:
  CountingModelServer() {
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(10);
    auto noted = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      ports_.insert(req.remote_port);
      ++requests_;
    };
    server_.Post("/apply-template", [noted](const httplib::Request& req, httplib::Response& res) {
      noted(req);
      res.set_content(R"({"prompt":"<p>"})", "application/json");
    });
    server_.Post("/tokenize", [noted](const httplib::Request& req, httplib::Response& res) {
      noted(req);
      res.set_content(R"({"tokens":[1,2,3]})", "application/json");
    });
    server_.Post("/v1/chat/completions", [noted](const httplib::Request& req, httplib::Response& res) {
      noted(req);
      res.set_content(R"({"choices":[{"finish_reason":"stop","message":{"content":"We agreed on the plan."}}]})",
                      "application/json");
    });
    server_.Post("/slow", [noted](const httplib::Request& req, httplib::Response& res) {
      noted(req);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      res.set_content("{}", "application/json");
    });
    server_.Post("/fast", [noted](const httplib::Request& req, httplib::Response& res) {
      noted(req);
      res.set_content(R"({"ok":true})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CountingModelServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() const {
    std::lock_guard lock(mu_);
    return ports_.size();
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::set<int> ports_;  // guarded by mu_
  int requests_ = 0;     // guarded by mu_
};

class CountedServer final : public ModelServer {
 public:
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
    dead = std::make_shared<std::atomic<bool>>(false);
    return std::make_unique<CountedServer>(base_, dead);
  }
  uint64_t live_session_count() override { return 0; }
  bool shutting_down() override { return false; }

  int starts = 0;
  std::shared_ptr<std::atomic<bool>> dead;

 private:
  std::string base_;
};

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
  EXPECT_EQ(model.requests(), 60);
  EXPECT_EQ(model.connections(), 1u);

  // A server found dead is replaced, and the new one gets a connection of its own.
  runtime.dead->store(true);
  ASSERT_TRUE(engine.translate(zh_request("我们同意了计划")));
  EXPECT_EQ(runtime.starts, 2);
  EXPECT_EQ(model.connections(), 2u);
  ASSERT_TRUE(engine.translate(zh_request("我们同意了计划")));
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
  auto yielded = send_translation_request(server, "/slow", Value::object(), std::chrono::seconds(5),
                                          [] { return true; }, connection);
  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error().message, kYieldedToLive);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));

  // The half-answered connection is not reused: the next reply comes over a new one, whole.
  auto after = send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection);
  ASSERT_TRUE(after) << after.error().message;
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
  EXPECT_EQ(model.requests(), 1);
  dead->store(false);
  ASSERT_TRUE(send_translation_request(server, "/fast", Value::object(), std::chrono::seconds(5), never, connection));
  EXPECT_EQ(model.connections(), 1u);
}

}  // namespace
}  // namespace translation::model_request_tests
