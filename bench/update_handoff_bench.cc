// The update hand-off with the stand-in update helper of the update tests: from writing the two
// hand-off files to the helper holding its lock with its first state written (the take-over),
// beside starting the same program and waiting for it to exit. Target: under 200 ms.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "updates/handoff.h"
#include "updates/helper_files.h"
#include "updates/helper_process.h"

namespace {

namespace fs = std::filesystem;

#ifdef FAKE_UPDATE_HELPER
// A throwaway installation: the helper is copied beside a stub executable, and the data folder
// sits apart from the program folder. Members initialise in declaration order, so tmp must stay
// first, then root, because executable and dir are built from root.
struct Installation {
  bench::TempFolder tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path executable = root / "program" / "vesperlyn_app";
  fs::path dir = root / "data" / updates::kUpdaterDirName;
  Installation() {
    fs::create_directories(executable.parent_path());
    std::ofstream(executable) << "#!/bin/sh\n";
    fs::copy_file(FAKE_UPDATE_HELPER, executable.parent_path() / updates::kHelperProgramName);
    // The modes are set by chmod because create_directories leaves them to the process's umask.
    fs::create_directories(dir);
    ::chmod((root / "data").c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
  }
  // Truncating makes a new scenario replace the old one, so the same installation serves both
  // measurements.
  void scenario(const std::string& steps) const { std::ofstream(dir / "fake-scenario", std::ios::trunc) << steps; }
};

void BM_HandoffTakeOver(benchmark::State& state) {
  const Installation inst;
  inst.scenario("lock\nstate downloading 10 100 0.1\nhang\n");
  const updates::HandoffInput input{.version = "0.3.0", .url = "https://updates.example.invalid/v.tar",
                                    .sha256 = std::string(64, 'a'), .notes = std::nullopt, .size_bytes = 100};
  const updates::HandoffContext ctx{.dir = inst.dir, .executable = inst.executable, .main_pid = 4242};
  // The result has two layers, and both must hold a value before the helper is moved out. An empty
  // inner value ends the bench instead of being timed as a quick hand-off.
  auto once = [&] {
    auto handed = updates::hand_off_update(input, ctx);
    if (!handed || !handed->has_value()) bench::die("hand-off failed");
    return std::move(**handed);
  };
  for (auto _ : state) {
    auto helper = once();
    // The scenario ends in "hang", so the helper is stopped rather than waited for, with the clock
    // paused to leave that out.
    state.PauseTiming();
    (void)updates::stop_update_helper(helper);
    state.ResumeTiming();
  }
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto helper = once();
    times.push_back(bench::ms_since(t0));
    (void)updates::stop_update_helper(helper);
  }
  std::sort(times.begin(), times.end());
  // With ten sorted times, index 5 is the sixth smallest, the upper of the two middle values.
  const double ours = times[times.size() / 2];
  // This replaces the hanging scenario only after the last hand-off, so the baseline can wait for
  // the helper's exit.
  inst.scenario("exit 0\n");
  const double base = bench::median_ms(10, [&] {
    auto h = updates::spawn_update_helper({.program = inst.executable.parent_path() / updates::kHelperProgramName,
                                           .args = {(inst.dir / "a").native(), (inst.dir / "b").native()},
                                           .env = {"PATH=/usr/bin:/bin"}});
    if (h) (void)h->child.wait(std::chrono::seconds(5));
  });
  bench::report_ms(state, ours, "bare_start_ms", base, "ratio", 200.0);
}
BENCHMARK(BM_HandoffTakeOver)->Unit(benchmark::kMillisecond)->Iterations(10);
#endif

}  // namespace

BENCHMARK_MAIN();
