// The generated speech model with a fixed decode, on the real whisper-server: the speech benchmark
// relies on every thread count decoding the same, whatever the audio.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/wav_reader.h"
#include "testing/engines.h"
#include "testing/temp_dir.h"

namespace vtest {
namespace {

namespace fs = std::filesystem;

// A port nothing listens on just now, for the server to bind.
uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

size_t append_body(char* data, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(data, size * n);
  return size * n;
}

// The whole file transcribed with the program's fields; the parsed answer, or null.
nlohmann::json transcribe(uint16_t port, const fs::path& wav) {
  CURL* c = curl_easy_init();
  curl_mime* form = curl_mime_init(c);
  auto field = [&](const char* name, const char* value) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name);
    curl_mime_data(part, value, CURL_ZERO_TERMINATED);
  };
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_filedata(file, wav.c_str());
  field("response_format", "verbose_json");
  field("max_context", "0");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  const CURLcode rc = curl_easy_perform(c);
  curl_mime_free(form);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json();
}

// `seconds` of noise, which a trained model would hear as nothing in particular.
void write_noise(const fs::path& path, uint32_t seconds, uint32_t seed) {
  std::vector<int16_t> pcm(seconds * 16000);
  uint32_t x = seed;
  for (auto& s : pcm) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768) / 4;
  }
  std::ofstream(path, std::ios::binary) << core::pcm16_wav_bytes(16000, 1, pcm);
}

TEST(EngineModels, AFixedDecodeGivesOneWordPerWindowClosingAtItsEndAtAnyThreadCount) {
  const auto exe = engine_executable("whisper-server");
  if (!exe) GTEST_SKIP() << engine_missing_reason("whisper-server");
  const auto model = generated_fixed_decode_whisper("micro");
  ASSERT_TRUE(model) << model.error().message;
  TempDir dir;
  const fs::path one = dir.path() / "one.wav", two = dir.path() / "two.wav";
  write_noise(one, 30, 1);
  write_noise(two, 60, 2);

  for (const char* threads : {"1", "3"}) {
    const uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    core::process::SpawnOptions spawn;
    spawn.program = *exe;
    spawn.args = {"--host",    "127.0.0.1", "--port",     std::to_string(port), "--model", model->string(),
                  "--threads", threads,     "--language", "auto",               "--no-gpu"};
    spawn.stdout_mode = core::process::Stdio::Null;
    spawn.stderr_mode = core::process::Stdio::Pipe;  // its closing timings count the fallbacks
    auto server = core::process::Child::spawn(spawn);
    ASSERT_TRUE(server) << server.error().message;
    nlohmann::json answer;
    for (int i = 0; i < 600 && !answer.is_object(); ++i) {
      answer = transcribe(port, one);
      if (!answer.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each 30 s window decodes the one word and closes at the window's end, so a minute is two.
    for (const auto& [wav, windows] : {std::pair{one, 1}, std::pair{two, 2}}) {
      if (windows == 2) answer = transcribe(port, wav);
      ASSERT_TRUE(answer.is_object() && answer["segments"].is_array()) << threads << " threads";
      ASSERT_EQ(answer["segments"].size(), static_cast<size_t>(windows)) << answer.dump();
      for (int w = 0; w < windows; ++w) {
        const auto& segment = answer["segments"][w];
        EXPECT_EQ(segment["tokens"], nlohmann::json::array({1000})) << threads << " threads";
        EXPECT_NEAR(segment["end"].get<double>(), 30.0 * (w + 1), 0.01) << threads << " threads";
      }
    }
    // No window was decoded again at a higher temperature, which would change the work.
    ASSERT_TRUE(server->terminate(std::chrono::seconds(10)));
    auto log = server->read_all(std::chrono::seconds(5));
    ASSERT_TRUE(log);
    EXPECT_TRUE(std::regex_search(log->err, std::regex("fallbacks = +0 p / +0 h"))) << threads << " threads";
  }
}

}  // namespace
}  // namespace vtest
