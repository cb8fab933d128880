// The real program from its start to its first painted window, on a private X server: a fresh data
// folder each time, the main window counted once the X server reports it viewable (it stays hidden
// until the front end reports its first committed render, or the 12 s fallback). Baseline: the same program started and
// ended in a worker mode (exec, loading and linking, no window); beside it the query helper that the
// recorder's children run instead. Target: < 500 ms.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/process.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
using bench::TempFolder;

vtest::XServer* server() {
  static std::unique_ptr<vtest::XServer> s = vtest::XServer::start();
  return s.get();
}

core::process::SpawnOptions app_options(const TempFolder& home, std::vector<std::string> args) {
  core::process::SpawnOptions o;
  o.program = VESPERLYN_APP_PATH;
  o.args = std::move(args);
  o.env = vtest::display_child_env(server()->display());
  o.env.push_back("HOME=" + home.path().string());
  o.env.push_back("XDG_DATA_HOME=" + (home.path() / "share").string());
  o.env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Pipe;
  o.new_process_group = true;
  return o;
}

void BM_RealProgramToFirstPaintedWindow(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  for (auto _ : state) {
    TempFolder home;
    std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    auto child = core::process::Child::spawn(app_options(home, {}));
    bench::check(child, "start vesperlyn_app");
    // A failure skips instead of aborting, so the X server still goes with the program's end.
    std::string failure;
    bool shown = false;
    while (!shown && failure.empty() && std::chrono::steady_clock::now() - start < 30s) {
      if (auto ended = child->wait(0s); ended && *ended) {
        auto output = child->read_all(5s);
        failure = "vesperlyn_app ended before its window appeared, status " +
                  std::to_string((*ended)->code.value_or(-1)) + ": " + (output ? output->err : std::string());
        break;
      }
      const auto titles = vtest::viewable_window_titles(server()->display());
      shown = std::ranges::find(titles, "Vesperlyn") != titles.end();
      if (!shown) std::this_thread::sleep_for(1ms);
    }
    const auto end = std::chrono::steady_clock::now();
    (void)child->terminate(10s);
    (void)child->read_all(5s);
    if (!shown) {
      state.SkipWithError(failure.empty() ? "the main window never appeared" : failure.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_RealProgramToFirstPaintedWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BaselineProgramStartAndExit(benchmark::State& state) {
  for (auto _ : state) {
    TempFolder home;
    auto child = core::process::Child::spawn(app_options(home, {"--query-system-audio-permission"}));
    bench::check(child, "start vesperlyn_app");
    auto status = child->wait(30s);
    bench::check(status, "wait for vesperlyn_app");
  }
}
BENCHMARK(BM_BaselineProgramStartAndExit)->Unit(benchmark::kMillisecond)->Iterations(5);

// What each of the recorder's query children costs now: the helper beside the program, in the mode
// the baseline runs.
void BM_DeviceQueryHelperStartAndExit(benchmark::State& state) {
  for (auto _ : state) {
    TempFolder home;
    auto options = app_options(home, {"--query-system-audio-permission"});
    options.program = std::filesystem::path(VESPERLYN_APP_PATH).parent_path() / "vesperlyn_device_query";
    auto child = core::process::Child::spawn(options);
    bench::check(child, "start vesperlyn_device_query");
    auto status = child->wait(30s);
    bench::check(status, "wait for vesperlyn_device_query");
  }
}
BENCHMARK(BM_DeviceQueryHelperStartAndExit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
