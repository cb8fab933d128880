/*
 * Finds locally built engines, generates models for them and talks to a whisper server over
 * loopback HTTP. Lookups of executables, versions and the vocabulary file start from
 * `engines_dir`. Models come from a Python generator and stay on disk, so later calls return the
 * existing file. `start_whisper_server` returns once the server answers, and the port it used is
 * what `whisper_inference` needs.
 */
#include "testing/engines.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/child.h"

namespace vtest {

namespace fs = std::filesystem;

fs::path engines_dir() {
  // The first variable that is set and not empty decides. XDG_CACHE_HOME=/c gives
  // /c/vesperlyn/engines; with no HOME either, the path starts at /nonexistent.
  if (const char* v = std::getenv("VESPERLYN_ENGINES_DIR"); v && *v) return fs::path(v);
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return fs::path(v) / "vesperlyn" / "engines";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/nonexistent") / ".cache" / "vesperlyn" / "engines";
}

std::optional<fs::path> engine_executable(std::string_view name) {
  // The name is both folder and file: "llama-server" is sought at llama-server/bin/llama-server.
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
  // With exceptions turned off, bad or empty text yields a value that is not an object, so a
  // missing record gives an empty version.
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
  // The file name is the whole cache key, so `stem` must tell apart every shape and flag. An
  // existing file is returned as it is; a changed generator has no effect until that file is
  // removed.
  if (fs::is_regular_file(out, ec)) return out;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  std::vector<std::string> args{ENGINE_MODEL_GENERATOR, std::string(kind), out.string(), "--shape", std::string(shape)};
  if (!flag.empty()) args.emplace_back(flag);
  // This kind takes its vocabulary from the llama-server build, so a missing engine is reported
  // before the generator starts.
  if (kind == "qwen2") {
    const fs::path vocab = engines_dir() / "llama-server" / "vocab" / "ggml-vocab-qwen2.gguf";
    if (!fs::is_regular_file(vocab, ec)) return core::fail(engine_missing_reason("llama-server"));
    args.insert(args.end(), {"--vocab", vocab.string()});
  }
  RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto run_result = TRY(run("/usr/bin/python3", args, options));
  // An empty exit code, as after a signal, also differs from 0. The file is checked too, since a
  // zero exit alone does not prove it was written.
  if (run_result.exit_code != 0 || !fs::is_regular_file(out, ec))
    return core::fail(fmt::format("model generator failed: {}", run_result.err));
  return out;
}

}  // namespace

core::Result<fs::path> generated_model(std::string_view kind, std::string_view shape) {
  return generate_engine_model(kind, shape, {}, fmt::format("{}-{}", kind, shape));
}

core::Result<fs::path> generated_fixed_decode_whisper(std::string_view shape) {
  // The suffix keeps this model from sharing a file with the plain one of the same shape.
  return generate_engine_model("whisper", shape, "--fixed-decode", fmt::format("whisper-{}-fixed-decode", shape));
}

namespace {

// A port nothing listens on just now, for a server to bind.
uint16_t free_loopback_port() {
  // Binding with port 0 lets the kernel choose a free port, and getsockname reads which one. The
  // socket is closed so the server can bind it; a result of 0 means failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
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

bool whisper_server_answers(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  // Any HTTP response counts, whatever its status; the result is false when the request itself
  // failed.
  return static_cast<bool>(client.Get("/"));
}

}  // namespace

core::Result<WhisperServer> start_whisper_server(const fs::path& exe, const std::vector<std::string>& args) {
  const uint16_t port = free_loopback_port();
  if (port == 0) return core::fail("no free loopback port");
  core::process::SpawnOptions spawn;
  spawn.program = exe;
  spawn.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.stdout_mode = core::process::Stdio::Null;
  spawn.stderr_mode = core::process::Stdio::Pipe;
  WhisperServer server{TRY(core::process::Child::spawn(spawn)), port};
  // A large model takes a while to load on a busy machine.
  for (int i = 0; i < 1500; ++i) {
    if (whisper_server_answers(port)) return server;
    // This wait is both the pause between attempts and the check that the server still lives. 1500
    // rounds of 200 ms allow at least 300 s; an error from `wait` counts as not ended.
    if (server.child.wait(std::chrono::milliseconds(200)).value_or(std::nullopt))
      return core::fail("whisper-server ended before it answered");
  }
  return core::fail("whisper-server did not answer");
}

core::Result<nlohmann::json> whisper_inference(uint16_t port, const fs::path& wav,
                                               const std::vector<std::pair<std::string, std::string>>& fields) {
  std::ifstream in(wav, std::ios::binary);
  std::stringstream audio;
  audio << in.rdbuf();
  // A file that could not be opened has left `in` in a failed state, which is noticed here after
  // the copy.
  if (!in) return core::fail(fmt::format("cannot read {}", wav.string()));
  httplib::MultipartFormDataItems items{{"file", audio.str(), wav.filename().string(), "audio/wav"}};
  // An empty file name and content type make these plain form fields beside the audio file.
  for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
  httplib::Client client("127.0.0.1", port);
  // The response may start long after the request, so the limit is far above the library's default
  // of seconds.
  client.set_read_timeout(std::chrono::minutes(20));
  const auto answer = client.Post("/inference", items);
  if (!answer) return core::fail(fmt::format("request failed: {}", httplib::to_string(answer.error())));
  if (answer->status != 200) return core::fail(fmt::format("HTTP status {}", answer->status));
  // A parse error gives a discarded value instead of an exception, and the object test below turns
  // it into a failure.
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (!parsed.is_object()) return core::fail("the answer is not a JSON object");
  return parsed;
}

}  // namespace vtest
