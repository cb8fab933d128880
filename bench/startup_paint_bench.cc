// The real program from its start to its first painted window, on a private X server: a fresh data
// folder each time, the main window counted once the X server reports it viewable (it stays hidden
// until the front end reports its first committed render, or the 12 s fallback). Baseline: the
// smallest WebKitGTK program whose window shows once its page has loaded (webkit_window/), in the
// same run, target <= 1.2x. Beside them the same program started and ended in a worker mode (exec,
// loading and linking, no window) and the query helper that the recorder's children run instead.
// Both windows reach one session bus of their own, started with the X server, as a desktop session
// gives its programs one, and neither gets the display tests' WebKit switches. Each round also times
// the minimal window on the renderer ours chooses for a machine without a GPU render node, so what
// that choice gains and what the program's own start costs show apart.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/process.h"
#include "testing/display_test.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
using bench::TempFolder;

vtest::XServer* server() {
  static std::unique_ptr<vtest::XServer> s = vtest::XServer::start();
  return s.get();
}

// Another build of the program (STARTUP_PAINT_OTHER, its executable), timed in the same rounds as
// this one for a before and after under the same load; empty when none is given.
std::string other_build() {
  const char* other = std::getenv("STARTUP_PAINT_OTHER");
  return other != nullptr ? std::string(other) : std::string();
}

// The session bus's address; empty when dbus-daemon did not start (the bench then stops).
struct SessionBus {
  TempFolder folder;
  std::optional<core::process::Child> daemon;
  std::string address;
  SessionBus() {
    const auto socket = folder.path() / "bus";
    auto started = vtest::start_session_bus(socket);
    if (!started) return;
    daemon.emplace(std::move(*started));
    address = "unix:path=" + socket.string();
  }
  ~SessionBus() {
    if (daemon) (void)daemon->terminate(std::chrono::seconds(5));
  }
};

const std::string& session_bus() {
  static SessionBus bus;
  return bus.address;
}

// The display tests' environment without their WebKit and OpenGL switches (software OpenGL, no
// compositing): both windows start as a desktop session starts them, each renderer as WebKit or
// the program chooses it for this machine.
std::vector<std::string> desktop_env() {
  auto env = vtest::display_child_env(server()->display(), session_bus());
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("LIBGL_ALWAYS_SOFTWARE=") || e.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=");
  });
  return env;
}

core::process::SpawnOptions app_options(const TempFolder& home, std::vector<std::string> args) {
  core::process::SpawnOptions o;
  o.program = VESPERLYN_APP_PATH;
  o.args = std::move(args);
  o.env = desktop_env();
  o.env.push_back("HOME=" + home.path().string());
  o.env.push_back("XDG_DATA_HOME=" + (home.path() / "share").string());
  o.env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Pipe;
  o.new_process_group = true;
  return o;
}

// Milliseconds from the spawn of `program` to its window titled `title` being viewable; an error
// text when it ended first or never showed one.
std::variant<double, std::string> time_to_window(const std::string& program, std::vector<std::string> args,
                                                 const char* title, const std::vector<std::string>& extra_env = {}) {
  TempFolder home;
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
  auto options = app_options(home, std::move(args));
  options.program = program;
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  const auto start = std::chrono::steady_clock::now();
  auto child = core::process::Child::spawn(options);
  bench::check(child, "start the program");
  // A failure is answered instead of aborting, so the X server still goes with the program's end.
  std::string failure;
  bool shown = false;
  while (!shown && failure.empty() && std::chrono::steady_clock::now() - start < 30s) {
    if (auto ended = child->wait(0s); ended && *ended) {
      auto output = child->read_all(5s);
      failure = program + " ended before its window appeared, status " +
                std::to_string((*ended)->code.value_or(-1)) + ": " + (output ? output->err : std::string());
      break;
    }
    const auto titles = vtest::viewable_window_titles(server()->display());
    shown = std::ranges::find(titles, title) != titles.end();
    if (!shown) std::this_thread::sleep_for(1ms);
  }
  const auto end = std::chrono::steady_clock::now();
  (void)child->terminate(10s);
  (void)child->read_all(5s);
  if (!shown) return failure.empty() ? std::string("the window never appeared") : failure;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Ours and the minimal WebKitGTK window shown after its page loaded, alternated
// STARTUP_PAINT_ROUNDS times (default 10); the ratios of the minimums and of the medians, target <= 1.2.
// With STARTUP_PAINT_OTHER each round times that build too, and its medians and minimums stand beside.
void BM_RealProgramToFirstPaintedWindow(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  if (session_bus().empty()) {
    state.SkipWithError("dbus-daemon is not available");
    return;
  }
  const int rounds = bench::env_int("STARTUP_PAINT_ROUNDS", 10);
  const std::string other = other_build();
  std::vector<double> ours, minimal, same_renderer, others;
  auto timed = [&](const std::string& program, const char* title, std::vector<double>& into,
                   const std::vector<std::string>& env = {}) {
    auto t = time_to_window(program, {}, title, env);
    if (auto* e = std::get_if<std::string>(&t)) {
      state.SkipWithError(e->c_str());
      return false;
    }
    into.push_back(std::get<double>(t));
    return true;
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      if (!timed(VESPERLYN_APP_PATH, "Vesperlyn", ours) || !timed(MINIMAL_WEBKIT_WINDOW, "Baseline", minimal)) return;
      if (!other.empty() && !timed(other, "Vesperlyn", others)) return;
      if (!timed(MINIMAL_WEBKIT_WINDOW, "Baseline", same_renderer, {"WEBKIT_DISABLE_DMABUF_RENDERER=1"})) return;
    }
  }
  std::sort(ours.begin(), ours.end());
  std::sort(minimal.begin(), minimal.end());
  std::sort(same_renderer.begin(), same_renderer.end());
  state.counters["minimal_same_renderer_ms"] = same_renderer[same_renderer.size() / 2];
  state.counters["ratio_same_renderer"] = ours[ours.size() / 2] / same_renderer[same_renderer.size() / 2];
  if (!others.empty()) {
    std::sort(others.begin(), others.end());
    state.counters["other_ms"] = others[others.size() / 2];
    state.counters["other_min_ms"] = others.front();
    state.counters["ours_over_other"] = ours[ours.size() / 2] / others[others.size() / 2];
    state.counters["ours_over_other_min"] = ours.front() / others.front();
  }
  bench::report_ms(state, ours[ours.size() / 2], "minimal_webkit_window_ms", minimal[minimal.size() / 2], "ratio");
  state.counters["ours_min_ms"] = ours.front();
  state.counters["minimal_webkit_window_min_ms"] = minimal.front();
  state.counters["ratio_of_min"] = ours.front() / minimal.front();
  state.counters["target_ratio"] = 1.2;
}
BENCHMARK(BM_RealProgramToFirstPaintedWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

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

}  // namespace

BENCHMARK_MAIN();
