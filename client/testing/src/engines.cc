#include "testing/engines.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"

namespace vtest {

namespace fs = std::filesystem;

fs::path engines_dir() {
  if (const char* v = std::getenv("VESPERLYN_ENGINES_DIR"); v && *v) return fs::path(v);
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return fs::path(v) / "vesperlyn" / "engines";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/nonexistent") / ".cache" / "vesperlyn" / "engines";
}

std::optional<fs::path> engine_executable(std::string_view name) {
  const fs::path p = engines_dir() / std::string(name) / "bin" / std::string(name);
  if (::access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

std::string engine_missing_reason(std::string_view name) {
  return fmt::format("{} is not built in {}: run scripts/build-engines (scripts/test runs it)", name,
                     engines_dir().string());
}

std::string engine_version(std::string_view name) {
  std::ifstream in(engines_dir() / std::string(name) / "engine.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto record = nlohmann::json::parse(text.str(), nullptr, false);
  return record.is_object() ? record.value("version", std::string()) : std::string();
}

namespace {

// Writes the model once per build folder; `flag`, when not empty, is one more generator option and
// `stem` the file's name without its extension.
core::Result<fs::path> generate_engine_model(std::string_view kind, std::string_view shape, std::string_view flag,
                                             const std::string& stem) {
  const fs::path dir = fs::path(ENGINE_MODELS_DIR);
  const fs::path out = dir / fmt::format("{}.{}", stem, kind == "whisper" ? "bin" : "gguf");
  std::error_code ec;
  if (fs::is_regular_file(out, ec)) return out;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  std::vector<std::string> args{ENGINE_MODEL_GENERATOR, std::string(kind), out.string(), "--shape", std::string(shape)};
  if (!flag.empty()) args.emplace_back(flag);
  if (kind == "qwen2") {
    const fs::path vocab = engines_dir() / "llama-server" / "vocab" / "ggml-vocab-qwen2.gguf";
    if (!fs::is_regular_file(vocab, ec)) return core::fail(engine_missing_reason("llama-server"));
    args.insert(args.end(), {"--vocab", vocab.string()});
  }
  RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto run_result = TRY(run("/usr/bin/python3", args, options));
  if (run_result.exit_code != 0 || !fs::is_regular_file(out, ec))
    return core::fail(fmt::format("model generator failed: {}", run_result.err));
  return out;
}

}  // namespace

core::Result<fs::path> generated_model(std::string_view kind, std::string_view shape) {
  return generate_engine_model(kind, shape, {}, fmt::format("{}-{}", kind, shape));
}

core::Result<fs::path> generated_fixed_decode_whisper(std::string_view shape) {
  return generate_engine_model("whisper", shape, "--fixed-decode", fmt::format("whisper-{}-fixed-decode", shape));
}

}  // namespace vtest
