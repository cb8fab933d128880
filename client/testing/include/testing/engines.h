#pragma once
// The real local servers (whisper-server, llama-server) that scripts/build-engines builds into its
// cache, and models with their real architectures and seeded random weights for them, written by
// engine_models/generate_models.py. The cache is $VESPERLYN_ENGINES_DIR, else the script's default
// (${XDG_CACHE_HOME:-~/.cache}/vesperlyn/engines).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/process.h"

namespace vtest {

std::filesystem::path engines_dir();

// The built server ("whisper-server", "llama-server"); nothing when the set-up has not run.
std::optional<std::filesystem::path> engine_executable(std::string_view name);
// Why a test of `name` skips: the set-up has not been run.
std::string engine_missing_reason(std::string_view name);
// The version scripts/build-engines recorded for the server.
std::string engine_version(std::string_view name);

// A generated model, made once per build folder and reused: "whisper" with shape "micro", "small"
// or "turbo"; "qwen2" with "micro" or "0.5b" (its tokenizer from the llama.cpp tree the set-up kept);
// "projector" with the same shapes: an image and a speech encoder projecting into that qwen2.
core::Result<std::filesystem::path> generated_model(std::string_view kind, std::string_view shape);
// A whisper model of `shape` whose decoder gives one word and the window's closing timestamp for
// any audio, whatever the thread count's float rounding: each run does the same work, nearly all
// of it the encoder's.
core::Result<std::filesystem::path> generated_fixed_decode_whisper(std::string_view shape);

// A whisper-server on a free loopback port with `args` after its address, once it answers. Its
// stderr is a pipe, small enough to read at the end: the model's load, a line a request and, as it
// ends on SIGTERM, its timings.
struct WhisperServer {
  core::process::Child child;
  uint16_t port = 0;
};
core::Result<WhisperServer> start_whisper_server(const std::filesystem::path& exe, const std::vector<std::string>& args);

// One request of the whole file to the server's /inference with these form fields: the parsed
// answer, or why there is none.
core::Result<nlohmann::json> whisper_inference(uint16_t port, const std::filesystem::path& wav,
                                               const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vtest

// Skips the test, saying why, when the server is not built.
#define VTEST_REQUIRE_ENGINE(name, variable)                                     \
  const auto variable##_optional = ::vtest::engine_executable(name);            \
  if (!variable##_optional) GTEST_SKIP() << ::vtest::engine_missing_reason(name); \
  const std::filesystem::path variable = *variable##_optional
