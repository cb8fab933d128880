#include "pipeline/whisper_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>

#include "core/journal.h"
#include "core/process.h"
#include "core/uuid.h"
#include "pipeline/task_memo_update.h"
#include "testing/temp_dir.h"

namespace pipeline {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The stand-in speech server as a real child, on an ephemeral loopback port.
class FakeWhisper {
 public:
  explicit FakeWhisper(std::string mode = "ok") {
    core::process::SpawnOptions o;
    o.program = FAKE_WHISPER_SERVER;
    o.args = {std::move(mode)};
    o.env = {"PATH=/usr/bin:/bin"};
    o.stderr_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    auto child = core::process::Child::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    port_ = read_port();
  }
  ~FakeWhisper() {
    if (child_) (void)child_->terminate(2s);
  }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int requests() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/count");
    return r ? std::stoi(r->body) : -1;
  }

 private:
  int read_port() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      else if (n == 0) break;
    }
    if (line.rfind("port=", 0) != 0) {
      ADD_FAILURE() << "fake speech server did not report its port: " << line;
      return -1;
    }
    return std::stoi(line.substr(5));
  }
  std::optional<core::process::Child> child_;
  int port_ = -1;
};

struct Runtime final : SpeechRuntime {
  std::string current;
  bool is_current_endpoint(std::string_view e) const override { return e == current; }
};

class WhisperRequestTest : public ::testing::Test {
 protected:
  std::filesystem::path audio(size_t bytes = 4096) {
    auto p = dir_.file("window.wav");
    std::ofstream(p, std::ios::binary) << std::string(bytes, '\x01');
    return p;
  }
  core::Result<json> call(const FakeWhisper& server, std::string_view language, json& ctx,
                          std::optional<std::string> endpoint = std::nullopt) {
    runtime_.current = server.endpoint();
    return call_whisper_server(runtime_, endpoint.value_or(server.endpoint()), language, audio(), ctx);
  }
  json terminal() const {
    auto t = capture_.sink().events_named("model_call_terminal");
    EXPECT_EQ(t.size(), 1u);
    return t.empty() ? json() : t[0].fields;
  }
  json stage_end() const {
    auto t = capture_.sink().events_named("stage_end");
    EXPECT_EQ(t.size(), 1u);
    return t.empty() ? json() : t[0].fields;
  }

  vtest::TempDir dir_;
  Runtime runtime_;
  mutable runtime_journal::ScopedCapture capture_;
};

TEST_F(WhisperRequestTest, SendsThePartsInOrderAndReturnsTheAnswerUnchanged) {
  FakeWhisper server;
  json ctx = {{"task_id", "t1"}};
  auto r = call(server, "de", ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["text"], " hello");
  const json& got = (*r)["received"];
  EXPECT_EQ(got["parts"], json::array({"file", "model", "response_format", "max_context", "language"}));
  EXPECT_EQ(got["fields"], (json{{"model", "whisper-1"}, {"response_format", "verbose_json"}, {"max_context", "0"},
                                 {"language", "de"}}));
  EXPECT_EQ(got["file"], (json{{"filename", "audio.wav"}, {"content_type", "audio/wav"}, {"bytes", 4096}}));

  EXPECT_TRUE(core::canonical_uuid(ctx["call_id"].get<std::string>()));
  EXPECT_EQ(ctx["max_text_context_tokens"], 0);
  EXPECT_EQ(ctx["reason_code"], "complete");
  auto begin = capture_.sink().events_named("stage_begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(ctx["parent_span_id"], begin[0].fields["span_id"]);
  EXPECT_EQ(capture_.sink().events_named("model_call_begin").size(), 1u);
  EXPECT_EQ(terminal()["outcome"], "success");
  EXPECT_EQ(stage_end()["outcome"], "success");
}

TEST_F(WhisperRequestTest, LanguagePartFollowsTheCode) {
  FakeWhisper server;
  struct Case {
    const char* language;
    json parts;
  };
  const Case cases[] = {
      {"auto", json::array({"file", "model", "response_format", "max_context"})},
      {"", json::array({"file", "model", "response_format", "max_context", "language"})},
  };
  for (const auto& c : cases) {
    json ctx = {{"call_id", "kept"}};
    auto r = call(server, c.language, ctx);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["received"]["parts"], c.parts) << c.language;
    EXPECT_EQ(ctx["call_id"], "kept");
  }
  json ctx = {{"call_id", 7}};
  ASSERT_TRUE(call(server, "auto", ctx));
  EXPECT_TRUE(ctx["call_id"].is_string());
}

TEST_F(WhisperRequestTest, StaleEndpointIsRefusedWithoutSending) {
  FakeWhisper server;
  json ctx = json::object();
  runtime_.current = "http://127.0.0.1:1/v1";
  auto r = call_whisper_server(runtime_, server.endpoint(), "en", audio(), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kRuntimeCouldNotStart);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(stage_end()["outcome"], "failed");
  EXPECT_TRUE(terminal().contains("reason_code"));
}

TEST_F(WhisperRequestTest, FailuresNameNeitherAddressNorToken) {
  struct Case {
    const char* mode;
    const char* prefix;
  };
  const Case cases[] = {{"status:503", "HTTP status server error (503)"},
                        {"status:401", "HTTP status client error (401)"},
                        {"notjson", "Invalid Whisper result: "}};
  for (const auto& c : cases) {
    FakeWhisper server(c.mode);
    capture_.sink().clear();
    json ctx = json::object();
    // A credential in the address must not leak into the error either.
    const std::string endpoint =
        "http://user:sekret-token@127.0.0.1:" + std::to_string(server.port()) + "/v1";
    runtime_.current = endpoint;
    auto r = call_whisper_server(runtime_, endpoint, "en", audio(), ctx);
    ASSERT_FALSE(r) << c.mode;
    const std::string& m = r.error().message;
    EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
    EXPECT_EQ(m.find("127.0.0.1"), std::string::npos) << m;
    EXPECT_EQ(m.find("sekret"), std::string::npos) << m;
    EXPECT_EQ(stage_end().dump().find("sekret"), std::string::npos);
    EXPECT_EQ(server.requests(), 1);
  }

  // Nothing listens: a transport failure.
  int free_port = 0;
  {
    FakeWhisper gone;
    free_port = gone.port();
  }
  json ctx = json::object();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(free_port) + "/v1";
  runtime_.current = endpoint;
  auto r = call_whisper_server(runtime_, endpoint, "en", audio(), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Whisper request failed: ", 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos);
}

TEST_F(WhisperRequestTest, UnreadableAudioFailsWithTheFileSystemText) {
  FakeWhisper server;
  json ctx = json::object();
  runtime_.current = server.endpoint();
  auto r = call_whisper_server(runtime_, server.endpoint(), "en", dir_.file("missing.wav"), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(stage_end()["reason_code"], "other");
  // The file is read before the endpoint is looked at.
  runtime_.current = "http://127.0.0.1:1/v1";
  EXPECT_EQ(call_whisper_server(runtime_, server.endpoint(), "en", dir_.file("missing.wav"), ctx).error().message,
            "No such file or directory");
}

// A loopback listener that takes connections (the kernel completes them) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server that never answers holds the request until the job's flag is raised, then it ends at
// once with the cancel text; a raised flag sends nothing at all.
TEST_F(WhisperRequestTest, TheJobsCancelFlagEndsARequestTheServerNeverAnswers) {
  SilentServer server;
  runtime_.current = server.endpoint();
  std::atomic<int32_t> cancel{0};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.store(1);
  });
  json ctx = json::object();
  auto r = call_whisper_server(runtime_, server.endpoint(), "en", audio(), ctx, core::real_clock(), &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProcessingCancelled);
  EXPECT_EQ(ctx["reason_code"], "cancelled");

  json again = json::object();
  auto refused = call_whisper_server(runtime_, server.endpoint(), "en", audio(), again, core::real_clock(), &cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kProcessingCancelled);

  // Without a raised flag the answer is what it always was.
  FakeWhisper fake;
  std::atomic<int32_t> running{0};
  json ok = json::object();
  runtime_.current = fake.endpoint();
  EXPECT_TRUE(call_whisper_server(runtime_, fake.endpoint(), "en", audio(), ok, core::real_clock(), &running));
}

}  // namespace
}  // namespace pipeline
