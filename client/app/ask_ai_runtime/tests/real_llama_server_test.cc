// The language-model runtime over the real llama-server: installed through the program's package
// publication, found and digest-checked by the program's own reader, started with the program's
// whole argument list and asked for a streamed completion that the summary's stream reader parses.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ask_ai_experimental_runtime/prepare.h"
#include "ask_ai_experimental_runtime/runtime.h"
#include "ask_ai_runtime/program_host.h"
#include "llama_server_fixture.h"
#include "local_ai_runtime_packages/install.h"
#include "summary_generation/sse_stream.h"
#include "testing/engines.h"

namespace {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;
using nlohmann::json;

class RealLlamaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto exe = vtest::engine_executable("llama-server");
    if (!exe) GTEST_SKIP() << vtest::engine_missing_reason("llama-server");
    root = fs::canonical(dir.path());
    host = std::make_shared<llama_fixture::TestHost>(root);
    auto installed = local_ai_runtime_packages::install_local_build(
        lar::RuntimeComponent::Llm, root, lar::HostPlatform::running({"cpu"}, "auto"),
        {*exe, vtest::engine_version("llama-server"), "sha512-test"});
    ASSERT_TRUE(installed) << installed.error().message;
    program = std::make_unique<ask_ai_runtime::ProgramStartHost>([r = root]() -> core::Result<fs::path> { return r; });
    host->runtime_lookup = [this] { return program->llm_runtime_executable(); };
    auto weights = vtest::generated_model("qwen2", "micro");
    ASSERT_TRUE(weights) << weights.error().message;
    const ask_ai_runtime::ServedModel m = llama_fixture::micro_qwen2(*weights, 2048, 512, 256);
    host->models[m.id] = m;
    // Two threads: a server that takes every core of a machine other tests share spins them against
    // each other and runs far slower.
    host->candidates = {{"platform-default", {"--threads", "2", "--threads-batch", "2"}, 16384}};
  }

  core::Result<ask_ai_runtime::LocalRuntimeServer> start() {
    return ask_ai_runtime::start_server(*host, "micro-qwen2", std::make_shared<core::CancelFlag>(), 0, true, false);
  }

  // A streamed chat completion read through the summary's reader.
  static summary_generation::SseStream stream(const ask_ai_runtime::LocalRuntimeServer& server, int max_tokens,
                                              httplib::Error* error = nullptr) {
    summary_generation::SseStream sse(false);
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(60));
    const json body = {{"stream", true},
                       {"max_tokens", max_tokens},
                       {"stream_options", {{"include_usage", true}}},
                       {"messages", json::array({{{"role", "user"}, {"content", "Summarise the meeting."}}})}};
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = {{"Authorization", "Bearer " + server.access_key()}};
    req.set_header("Content-Type", "application/json");
    req.body = body.dump();
    req.content_receiver = [&sse](const char* data, size_t n, uint64_t, uint64_t) {
      sse.feed(std::string_view(data, n));
      return true;
    };
    auto result = client.send(req);
    if (!result) {
      if (error) *error = result.error();
      sse.fail_read(httplib::to_string(result.error()));
    } else {
      sse.finish();
    }
    return sse;
  }

  vtest::TempDir dir;
  fs::path root;
  std::shared_ptr<llama_fixture::TestHost> host;
  std::unique_ptr<ask_ai_runtime::ProgramStartHost> program;
};

TEST_F(RealLlamaServerTest, StartsWithTheProgramsArgumentsAndStreamsACompletion) {
  auto server = start();
  ASSERT_TRUE(server) << server.error().message;
  auto sse = stream(*server, 16);
  EXPECT_TRUE(sse.ended());
  EXPECT_FALSE(sse.failure()) << sse.failure().value_or("");
  ASSERT_TRUE(sse.finish_slot());
  EXPECT_FALSE(sse.stream_failed());
  ASSERT_TRUE(sse.completion_tokens());
  EXPECT_GT(*sse.completion_tokens(), 0u);
  EXPECT_LE(*sse.completion_tokens(), 16u);
  ASSERT_TRUE(sse.prompt_tokens());
  EXPECT_GT(*sse.prompt_tokens(), 0u);

  const pid_t pid = server->pid();
  { auto dropped = std::move(*server); }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped
  EXPECT_FALSE(host->orphans.contains(pid));
}

// The experimental runtime on Linux is the server built from the pinned engine source, put in place
// by the program's preparation (staged, receipt, swap, verified); the experimental embedding model
// then starts on what the program's own receipt check hands back and embeds. The generated model
// is a qwen2 of seeded weights under the embedding model's id: no embedding-gemma weights can be
// generated here (the multimodal start with a projector is the multimodal turn's test).
TEST_F(RealLlamaServerTest, TheEmbeddingModelStartsOnTheExperimentalRuntimePreparedFromThePinnedBuild) {
  ask_ai_experimental_runtime::PrepareRequest prepare;
  prepare.storage_root = root;
  prepare.manifest_text = std::string(ask_ai_experimental_runtime::pinned_manifest());
  prepare.engines_dir = vtest::engines_dir();
  prepare.operation_id = "embeddinggemma-2";
  auto prepared = ask_ai_experimental_runtime::prepare_runtime(prepare);
  ASSERT_TRUE(prepared) << prepared.error().message;
  const fs::path runtime = root / "ask-ai-experimental-runtime" / "b11577-cbe28bb3c" / "linux-x86_64-cpu";
  auto verified = program->experimental_runtime_executable(local_ai_models::always_continue);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, runtime / "llama-server");
  host->experimental_lookup = [this](const ask_ai_runtime::ContinueCheck& check) {
    return program->experimental_runtime_executable(check);
  };
  // The standard runtime is not what starts it.
  host->runtime_lookup = [] { return core::Result<std::optional<fs::path>>(core::fail("not the runtime")); };
  auto m = host->models.at("micro-qwen2");
  m.id = "embeddinggemma-2";
  m.chat_template = false;
  m.pooling = "mean";
  m.embedding_spec_json = {{"pooling", "mean"}};
  host->models[m.id] = m;

  auto server = ask_ai_runtime::start_server(*host, "embeddinggemma-2", std::make_shared<core::CancelFlag>(), 0,
                                             true, false);
  ASSERT_TRUE(server) << server.error().message;
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers headers = {{"Authorization", "Bearer " + server->access_key()}};
  auto answer = client.Post("/v1/embeddings", headers, json{{"input", "The budget moves to March."}}.dump(),
                            "application/json");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  ASSERT_EQ(answer->status, 200) << answer->body;
  const json body = json::parse(answer->body);
  ASSERT_TRUE(body["data"].is_array() && !body["data"].empty()) << answer->body;
  const auto& vector = body["data"][0]["embedding"];
  ASSERT_TRUE(vector.is_array());
  EXPECT_GT(vector.size(), 0u);
}

TEST_F(RealLlamaServerTest, ARequestWithoutTheKeyOrWithAWrongOneIsRefused) {
  auto server = start();
  ASSERT_TRUE(server) << server.error().message;
  httplib::Client client("127.0.0.1", server->port());
  const std::string body = R"({"max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
  const std::vector<std::pair<std::string, httplib::Headers>> refused = {
      {"no key", {}},
      {"wrong key", {{"Authorization", "Bearer " + std::string(server->access_key().size(), 'x')}}},
      {"the key's prefix", {{"Authorization", "Bearer " + server->access_key().substr(0, 8)}}},
  };
  for (const auto& [name, headers] : refused) {
    auto r = client.Post("/v1/chat/completions", headers, body, "application/json");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 401) << name;
  }
  auto allowed = client.Post("/v1/chat/completions", {{"Authorization", "Bearer " + server->access_key()}}, body,
                             "application/json");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
}

TEST_F(RealLlamaServerTest, AServerKilledMidStreamEndsTheStreamAsInterruptedAndIsNoLongerAlive) {
  auto server = start();
  ASSERT_TRUE(server) << server.error().message;
  const pid_t pid = server->pid();
  // Killed once the answer has begun to stream: a few hundred tokens take long enough.
  std::atomic<bool> stop{false}, streaming{false};
  summary_generation::SseStream sse(false);
  std::thread killer([&] {
    while (!stop.load() && !streaming.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGKILL);
  });
  {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    req.headers = {{"Authorization", "Bearer " + server->access_key()}};
    req.set_header("Content-Type", "application/json");
    req.body = json{{"stream", true},
                    {"max_tokens", 1500},
                    {"ignore_eos", true},
                    {"messages", json::array({{{"role", "user"}, {"content", "Write a long report."}}})}}
                   .dump();
    int pieces = 0;
    req.content_receiver = [&sse, &streaming, &pieces](const char* data, size_t n, uint64_t, uint64_t) {
      sse.feed(std::string_view(data, n));
      if (++pieces >= 3) streaming = true;
      return true;
    };
    auto result = client.send(req);
    if (!result) sse.fail_read(httplib::to_string(result.error()));
    else sse.finish();
  }
  stop = true;
  killer.join();
  // The reader says the stream was cut, not that the answer ended.
  ASSERT_TRUE(sse.failure());
  EXPECT_EQ(*sse.failure(), summary_generation::kStreamInterrupted);
  EXPECT_TRUE(sse.stream_failed());
  // The server is known dead: its address is refused from now on.
  auto alive = ask_ai_runtime::ensure_server_alive(*server);
  EXPECT_FALSE(alive);
  // A fresh start serves again.
  auto again = start();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(again->pid(), pid);
  EXPECT_FALSE(stream(*again, 4).failure());
}

}  // namespace
