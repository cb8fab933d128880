/*
 * Runs the reference model in a Node child process and reads its answers back. Both entry points
 * write the compiled-in model and the test signals to a temporary directory, then start the script
 * through run_node, which first checks that Node and its runtime package are installed. One mode
 * returns a probability and a state per frame through a binary file; the other prints a time on
 * standard output. Failures to prepare or run come back as errors with a reason.
 */
#include "oracle_support.h"

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "local_vad/local_vad.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace vad_test {
namespace {

const std::filesystem::path kNode = "/usr/bin/node";

// Writes the four bytes in the host's own order, as the float samples are written too.
void put_u32(std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

struct OracleRun {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in declaration order.
  vtest::TempDir dir;
  std::filesystem::path model = dir.file("silero_vad.onnx");
  std::filesystem::path signals = dir.file("signals.bin");
};

// The signals file holds a count, then a length and raw floats per signal. Two signals of 3 and 1
// samples take 4 + (4 + 12) + (4 + 4) = 28 bytes. Both streams are closed by the time this
// returns, so their contents are flushed before the child starts.
core::Status prepare(OracleRun& run, const std::vector<std::vector<float>>& signals) {
  // The reference reads the very bytes compiled into the program.
  {
    std::ofstream out(run.model, std::ios::binary);
    const auto bytes = local_vad::model_bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::ofstream out(run.signals, std::ios::binary);
  put_u32(out, static_cast<uint32_t>(signals.size()));
  for (const auto& s : signals) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
  }
  if (!out) return core::fail("cannot write the oracle's input");
  return {};
}

core::Result<vtest::RunResult> run_node(const std::vector<std::string>& args) {
  std::string why;
  auto modules = oracle_modules(&why);
  if (!modules) return core::fail(why);
  vtest::RunOptions options;
  options.timeout = std::chrono::minutes(4);
  // NODE_PATH lets the script's require find packages that are installed away from the script's
  // own directory.
  options.env = {"PATH=/usr/bin:/bin", "NODE_PATH=" + modules->string()};
  std::vector<std::string> argv = {std::string(VAD_ORACLE_SCRIPT)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = TRY(vtest::run(kNode, argv, options));
  if (result.exit_code != 0) return core::fail("the oracle failed: " + result.err);
  return result;
}

}  // namespace

// The caller must pass a valid pointer: it is written without a check on failure and left alone on
// success.
std::optional<std::filesystem::path> oracle_modules(std::string* why) {
  const std::filesystem::path modules = VAD_ORACLE_MODULES;
  if (!std::filesystem::exists(kNode)) {
    *why = "node is not installed";
    return std::nullopt;
  }
  if (!std::filesystem::exists(modules / "onnxruntime-node" / "package.json")) {
    *why = fmt::format("onnxruntime-node is not installed under {} (scripts/install-deps installs it)", modules.string());
    return std::nullopt;
  }
  return modules;
}

core::Result<std::vector<std::vector<OracleFrame>>> oracle_frames(const std::vector<std::vector<float>>& signals) {
  OracleRun run;
  TRY(prepare(run, signals));
  const auto out_path = run.dir.file("frames.bin");
  TRY(run_node({run.model.string(), run.signals.string(), out_path.string()}));
  std::ifstream in(out_path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One probability followed by 256 state values, 1028 bytes per frame.
  const size_t frame_bytes = 257 * sizeof(float);
  std::vector<std::vector<OracleFrame>> frames;
  size_t at = 0;
  for (const auto& s : signals) {
    auto& list = frames.emplace_back();
    // Rounds up as the detector's own scan does, so 1000 samples expect two frames. An empty
    // signal expects none but still gets its empty list, which keeps results and signals at the
    // same index.
    for (size_t f = 0; f < (s.size() + 511) / 512; ++f) {
      if (at + frame_bytes > bytes.size()) return core::fail("the oracle wrote too few frames");
      std::vector<float> values(257);
      std::memcpy(values.data(), &bytes[at], frame_bytes);
      at += frame_bytes;
      list.push_back({values[0], std::vector<float>(values.begin() + 1, values.end())});
    }
  }
  // Leftover bytes mean that the two sides cut the signals into different numbers of frames, so
  // the values read above could belong to the wrong ones.
  if (at != bytes.size()) return core::fail("the oracle wrote too many frames");
  return frames;
}

core::Result<double> oracle_scan_seconds(const std::vector<std::vector<float>>& signals) {
  OracleRun run;
  TRY(prepare(run, signals));
  auto result = TRY(run_node({"--time", run.model.string(), run.signals.string()}));
  try {
    // stod throws when the output does not begin with a number or the number is out of range; the
    // handler turns both into an error that quotes the output.
    return std::stod(result.out);
  } catch (...) {
    return core::fail("the oracle printed no time: " + result.out);
  }
}

}  // namespace vad_test
