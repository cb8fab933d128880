// The generated speech model with a fixed decode, on the real whisper-server: the speech benchmark
// relies on every thread count decoding the same, whatever the audio.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wav_reader.h"
#include "testing/engines.h"
#include "testing/temp_dir.h"

namespace vtest {
namespace {

namespace fs = std::filesystem;

// The whole file transcribed with the program's fields.
core::Result<nlohmann::json> transcribe(uint16_t port, const fs::path& wav) {
  return whisper_inference(port, wav, {{"response_format", "verbose_json"}, {"max_context", "0"}});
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
    auto server = start_whisper_server(
        *exe, {"--model", model->string(), "--threads", threads, "--language", "auto", "--no-gpu"});
    ASSERT_TRUE(server) << server.error().message;
    // Each 30 s window decodes the one word and closes at the window's end, so a minute is two.
    for (const auto& [wav, windows] : {std::pair{one, 1}, std::pair{two, 2}}) {
      const auto answer = transcribe(server->port, wav);
      ASSERT_TRUE(answer) << answer.error().message;
      ASSERT_TRUE((*answer)["segments"].is_array()) << answer->dump();
      ASSERT_EQ((*answer)["segments"].size(), static_cast<size_t>(windows)) << answer->dump();
      for (int w = 0; w < windows; ++w) {
        const auto& segment = (*answer)["segments"][w];
        EXPECT_EQ(segment["tokens"], nlohmann::json::array({1000})) << threads << " threads";
        EXPECT_NEAR(segment["end"].get<double>(), 30.0 * (w + 1), 0.01) << threads << " threads";
      }
    }
    // No window was decoded again at a higher temperature, which would change the work.
    ASSERT_TRUE(server->child.terminate(std::chrono::seconds(10)));
    auto log = server->child.read_all(std::chrono::seconds(5));
    ASSERT_TRUE(log);
    EXPECT_TRUE(std::regex_search(log->err, std::regex("fallbacks = +0 p / +0 h"))) << threads << " threads";
  }
}

}  // namespace
}  // namespace vtest
