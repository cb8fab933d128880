/*
 * Drives the translation engine against a scripted fake language model, checking its answers, its
 * refusals and when it starts or drops the resident server. A fake runtime hands the engine
 * servers that all point at the scripted one, and counts the starts. The tests then compare that
 * count and the list of received requests with what the engine returned, which shows whether a
 * refusal came before or after the model was asked.
 */
#include "translation/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "summary_generation/tests/fake_llm_support.h"
#include "testing/temp_dir.h"
#include "translation/language.h"

namespace translation::engine_tests {
namespace {

using core::json::Value;

// A finish of "length" imitates an answer cut off at its token limit, and delay_ms holds the reply
// back so that something can happen while the engine waits.
Value completion(std::string_view content, std::string_view finish = "stop", int delay_ms = 0) {
  return Value{{"delay_ms", delay_ms},
               {"json", Value{{"choices", Value::array({Value{{"finish_reason", std::string(finish)},
                                                              {"message", Value{{"content", std::string(content)}}}}})}}}};
}

// The fake language-model server as the engine's server; `dead` makes it report its child gone.
class FakeServer final : public ModelServer {
 public:
  FakeServer(std::string base, std::shared_ptr<std::atomic<bool>> dead, uint64_t context)
      : base_(std::move(base)), dead_(std::move(dead)), context_(context) {}
  core::Result<std::string> ensure_alive() override {
    // The flag is shared with the runtime, so a test can declare the server dead after the engine
    // has taken ownership of it.
    if (dead_->load()) return core::fail(std::string(kRuntimeCouldNotStart));
    return base_;
  }
  std::string access_key() const override { return "secret-key"; }
  uint64_t context_tokens() const override { return context_; }
  Value runtime_descriptor() const override { return Value{{"backend", "fake"}}; }

 private:
  std::string base_;
  std::shared_ptr<std::atomic<bool>> dead_;
  uint64_t context_;
};

class FakeRuntime final : public ModelRuntime {
 public:
  explicit FakeRuntime(const summary_test::FakeLlmServer& llm) : llm_(llm) {}
  core::Result<std::unique_ptr<ModelServer>> start_server(std::string_view, const core::SharedCancelFlag&,
                                                          bool) override {
    // Counted before the error check, so a refused start counts too.
    ++starts;
    if (!start_error.empty()) return core::fail(start_error);
    // A new flag for each start: runtime.dead speaks for the latest server, and setting it does
    // not touch one started later.
    dead = std::make_shared<std::atomic<bool>>(false);
    std::string base = llm_.base_url();
    base.resize(base.size() - 3);  // without "/v1"
    return std::make_unique<FakeServer>(base, dead, context);
  }
  uint64_t live_session_count() override { return live.load(); }
  bool shutting_down() override { return false; }

  int starts = 0;
  std::string start_error;
  uint64_t context = 4096;
  std::atomic<uint64_t> live{0};
  std::shared_ptr<std::atomic<bool>> dead;

 private:
  const summary_test::FakeLlmServer& llm_;
};

// Makes a background request with its own cancel flag; a test that wants a live one sets live
// itself.
TranslationRequest request(std::string_view text, std::string_view target = "auto") {
  return TranslationRequest{text, target, "qwen3.5-2b", "", false, std::make_shared<core::CancelFlag>()};
}

TEST(TranslationEngine, TranslatesThroughTheResidentServerWithAFixedRequest) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer llm(dir, Value::array({completion("Hello everyone [S1]"), completion("Goodbye")}));
  FakeRuntime runtime(llm);
  TranslationEngine engine(runtime);
  auto out = engine.translate(request("大家好[S1]"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Hello everyone [S1]");
  EXPECT_EQ(out->source_language, "zh");
  EXPECT_EQ(out->target_language, "en");
  EXPECT_EQ(out->model, "qwen3.5-2b");
  EXPECT_TRUE(engine.resident_ready());
  EXPECT_EQ(engine.resident_model_id(), "qwen3.5-2b");
  ASSERT_TRUE(engine.translate(request("再见")));
  EXPECT_EQ(runtime.starts, 1) << "the server stays resident between calls";

  Value received = llm.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["authorization"], "Bearer secret-key");
  Value body = *core::json::parse(received[0]["body"].get<std::string>());
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.0);
  // The limit follows characters, not bytes: three Chinese characters and the four of [S1] make 7,
  // so 3 * 7 + 128 = 149. In UTF-8 the same text is 13 bytes.
  EXPECT_EQ(body["max_tokens"], 3 * 7 + 128);  // seven characters
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(body["messages"][1]["content"], "大家好[S1]");

  engine.release();
  EXPECT_FALSE(engine.resident_ready());
  // Releasing drops the server but the engine still remembers which model it last had.
  EXPECT_EQ(engine.resident_model_id(), "qwen3.5-2b");
}

TEST(TranslationEngine, IdentityAndPairRefusalsNeverReachTheModel) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer llm(dir, Value::array({completion("x")}));
  FakeRuntime runtime(llm);
  TranslationEngine engine(runtime);
  EXPECT_EQ(engine.translate(request("just english", "en"))->model, "identity");
  EXPECT_EQ(engine.translate(request("中文", "zh"))->text, "中文");
  EXPECT_EQ(engine.translate(request("12 34")).error().message, kNoTranslatableText);
  EXPECT_EQ(engine.translate(request("hello", "fr")).error().message, kPairNotAvailable);
  // Covers all four calls above: text already in the target language comes back as it is, and the
  // two refusals are decided from the request alone.
  EXPECT_EQ(runtime.starts, 0);
}

TEST(TranslationEngine, RefusedAnswersLeaveNoResidentModel) {
  const std::string long_zh = "我们今天讨论了第三季度的预算和市场计划安排";
  struct Case {
    Value answer;
    std::string source;
    std::string_view error;
  } cases[] = {
      {completion("We", "length"), "你好", kOutputLimit},
      {completion("<think>x</think>Hi"), "你好", kIncompleteAnswer},
      {completion("我们今天讨论了预算"), long_zh, kWrongOutputLanguage},
      {completion("Second [S2] first [S1]"), "先[S1]后[S2]", kCitationsChanged},
  };
  // Each case has its own server, runtime and engine, so a start count of 1 belongs to that case
  // alone.
  for (const auto& c : cases) {
    vtest::TempDir dir;
    summary_test::FakeLlmServer llm(dir, Value::array({c.answer}));
    FakeRuntime runtime(llm);
    TranslationEngine engine(runtime);
    auto out = engine.translate(request(c.source));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_FALSE(engine.resident_ready());
    EXPECT_EQ(runtime.starts, 1) << "a live server is not restarted for a bad answer";
  }
}

TEST(TranslationEngine, ContextOverflowIsRefusedBeforeTheCompletion) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer llm(dir, Value::array({completion("Hello")}));
  FakeRuntime runtime(llm);
  // At the three tokens per character plus 128 checked above, two characters reserve 134 of the
  // 200, which leaves 66 for the prompt.
  runtime.context = 200;
  TranslationEngine engine(runtime);
  EXPECT_EQ(engine.translate(request("你好")).error().message, kContextOverflow);
  EXPECT_EQ(llm.requests().size(), 0u);
}

TEST(TranslationEngine, ADeadServerIsReplacedOnceAndAStartErrorIsFinal) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer llm(dir, Value::array({completion("Hello")}));
  FakeRuntime runtime(llm);
  TranslationEngine engine(runtime);
  ASSERT_TRUE(engine.translate(request("你好")));
  // The next call finds its resident server dead and must start a second one to succeed.
  runtime.dead->store(true);
  ASSERT_TRUE(engine.translate(request("再见")));
  EXPECT_EQ(runtime.starts, 2);
  // Without the release the resident server would answer and the start error would never be met.
  engine.release();
  runtime.start_error = "Yielding local model startup to live recording";
  EXPECT_EQ(engine.translate(request("你好")).error().message, runtime.start_error);
}

TEST(TranslationEngine, BackgroundRequestsGiveWayToLiveRecordingButLiveOnesDoNot) {
  vtest::TempDir dir;
  summary_test::FakeLlmServer llm(dir, Value::array({completion("Hello", "stop", 600)}));
  FakeRuntime runtime(llm);
  TranslationEngine engine(runtime);
  // Started beforehand, so the time measured below holds no server start.
  ASSERT_TRUE(engine.prepare("qwen3.5-2b"));
  std::thread live_begins([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    runtime.live.store(1);
  });
  const auto started = std::chrono::steady_clock::now();
  auto background = engine.translate(request("你好"));
  // Live recording begins after about 150 ms while the answer takes 600 ms. Ending in under 550 ms
  // shows that the engine gave up the pending request and did not wait for its answer.
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the assertions, since one that fails leaves the test, and destroying a thread
  // that is still joinable ends the process.
  live_begins.join();
  ASSERT_FALSE(background);
  EXPECT_EQ(background.error().message, kYieldedToLive);
  EXPECT_LT(took, std::chrono::milliseconds(550));
  EXPECT_FALSE(engine.resident_ready());

  // The live count is still 1, so just the request's own live mark lets it through.
  TranslationRequest live = request("你好");
  live.live = true;
  auto out = engine.translate(live);
  EXPECT_TRUE(out) << out.error().message;
}

}  // namespace
}  // namespace translation::engine_tests
