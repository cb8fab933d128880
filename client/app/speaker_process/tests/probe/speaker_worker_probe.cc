// A stand-in for the main program in its speaker worker mode, started by the tests as a real
// child through the real start-up code. With `script.json` in the data root it plays a raw
// script (bytes on stdout, then an exit), so the parent's reader meets any stream the test wants;
// without one it runs the real worker entry: with `models.json` (the model set's names, sizes and
// digests, which only a test knows) on the real local engine, else with a fake engine that reads
// `engine.json`. With `helper_gate` in the data root it takes helper requests too.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "speaker_process/local_engine.h"
#include "speaker_process/worker_main.h"

namespace sp = speaker_process;
using core::json::Value;

namespace {

void wait_for_stdin_close() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int play(const Value& script) {
  if (core::json::is_true(core::json::member(script, "read_request"))) {
    char c = 0;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  if (core::json::is_true(core::json::member(script, "ignore_term"))) ::signal(SIGTERM, SIG_IGN);
  for (const auto& chunk : core::json::member(script, "out")) {
    if (chunk.is_string()) (void)core::fs::write_all(1, chunk.get<std::string>());
    // {"repeat": "x", "count": n}: many bytes without building them in the script.
    else if (chunk.is_object()) {
      const std::string piece = chunk["repeat"].get<std::string>();
      const auto count = chunk["count"].get<uint64_t>();
      std::string block;
      for (uint64_t i = 0; i < count; ++i) block += piece;
      (void)core::fs::write_all(1, block);
    }
  }
  // Detail lines of exactly `bytes` bytes each.
  if (const auto& pad = core::json::member(script, "pad_lines"); pad.is_object()) {
    const std::string head = "{\"Stage\":[\"Detail\",\"vad\",{\"x\":\"";
    const std::string tail = "\"}]}\n";
    const std::string line = head + std::string(pad["bytes"].get<size_t>() - head.size() - tail.size(), 'y') + tail;
    for (uint64_t i = 0; i < pad["count"].get<uint64_t>(); ++i) (void)core::fs::write_all(1, line);
  }
  if (core::json::is_true(core::json::member(script, "close_stdout"))) ::close(1);
  if (const auto ms = core::json::as_unsigned(core::json::member(script, "sleep_ms")))
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  if (core::json::is_true(core::json::member(script, "wait_stdin"))) wait_for_stdin_close();
  const auto code = core::json::as_unsigned(core::json::member(script, "exit"));
  return code ? static_cast<int>(*code) : 0;
}

sp::Event fake_engine(const sp::EngineRun& run) {
  auto text = core::fs::read_file(run.data_root / "engine.json");
  Value engine = text ? core::json::parse(*text).value_or(Value::object()) : Value::object();
  for (const auto& line : core::json::member(engine, "lines"))
    (void)core::fs::write_all(run.out_fd, line.get<std::string>() + "\n");
  if (const auto ms = core::json::as_unsigned(core::json::member(engine, "sleep_ms")))
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  if (const auto err = core::json::as_string(core::json::member(engine, "error")))
    return sp::ResultEvent{std::string(*err)};
  sp::DiarizationOutput out;
  out.result.backend = "sherpa-onnx";
  out.result.model = std::string(sp::kSherpaModelId);
  out.result.descriptor = Value{{"threads", run.request.threads}};
  out.result.speaker_count = 2;
  out.result.raw_speaker_count = 2;
  out.result.speech_prefilter = "none";
  out.result.turns = {{0.0, 1.5, "SPEAKER_00"}, {1.5, 3.0, "SPEAKER_01"}};
  out.embeddings = {{"SPEAKER_00", {0.5f, -0.25f}, 1.5}, {"SPEAKER_01", {0.125f, 1.0f}, 1.5}};
  return sp::ResultEvent{std::move(out)};
}

// {"segmentation": {"name", "bytes", "sha256"}, "embedding": {...}}
std::optional<speaker_models::ModelSet> model_set(const std::filesystem::path& data_root) {
  auto text = core::fs::read_file(data_root / "models.json");
  if (!text) return std::nullopt;
  auto v = core::json::parse(*text);
  if (!v) return std::nullopt;
  const auto file = [](const Value& f) {
    return speaker_models::ModelFile{f.at("name").get<std::string>(), f.at("bytes").get<uint64_t>(),
                                     f.at("sha256").get<std::string>(), ""};
  };
  return speaker_models::ModelSet{file(v->at("segmentation")), file(v->at("embedding"))};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--speaker-inference-worker") return 64;
  args.erase(args.begin());
  if (args.size() >= 2) {
    if (auto text = core::fs::read_file(std::filesystem::path(args[1]) / "script.json")) {
      auto script = core::json::parse(*text);
      if (!script) return 65;
      return play(*script);
    }
  }
  if (args.size() >= 2 && std::filesystem::exists(std::filesystem::path(args[1]) / "helper_gate"))
    sp::open_helper_gate_for_tests();
  if (args.size() >= 2) {
    if (auto set = model_set(args[1])) return sp::run_worker_main(args, sp::local_diarization_engine(*set)) ? 0 : 1;
  }
  return sp::run_worker_main(args, fake_engine) ? 0 : 1;
}
