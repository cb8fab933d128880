// Command-name matching, in-process start-up over the headless shell, and one capture callback.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/built_services.h"
#include "app_setup/setup.h"
#include "bench_support.h"
#include "capture_callbacks/capture_callbacks.h"
#include "recording/capture/capture_control.h"
#include "commands/command_table.h"
#include "core/journal.h"
#include "main_entry/entry.h"
#include "shell/headless/headless_shell.h"

namespace {

using bench::TempFolder;

std::vector<std::string> probe_names() {
  std::vector<std::string> names;
  for (const auto& cmd : commands::all_commands()) names.emplace_back(cmd.name);
  names.emplace_back("voice_unknown_command");
  return names;
}

// Our match: length-bucketed byte comparison, no allocation.
void BM_CommandMatch(benchmark::State& state) {
  const auto names = probe_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(commands::find_command(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_CommandMatch);

// Baseline: the obvious std::set<std::string> lookup, which builds a key string per call.
void BM_CommandMatchStdSet(benchmark::State& state) {
  std::set<std::string, std::less<>> set;
  for (const auto& cmd : commands::all_commands()) set.emplace(cmd.name);
  const auto names = probe_names();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.find(std::string(names[i++ % names.size()])));
  }
}
BENCHMARK(BM_CommandMatchStdSet);

// Setup of every service up to a ready event loop, in process over the headless shell (front end
// excluded; target < 500 ms). The program has no hidden flag to start headless, so the child
// process start is not measured.
void BM_StartupToEventLoopReady(benchmark::State& state) {
  runtime_journal::ScopedCapture quiet;
  const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
  for (auto _ : state) {
    TempFolder data;
    TempFolder sockets;
    std::filesystem::create_directories(data.path() / "mcp");
    shell::HeadlessShell shell;
    app::App app(shell, data.path());
    app::register_built_services(app);
    app_context::install_schemes(app, context);
    app_context::install_context_services(app);
    app_setup::StartupHandoff handoff;
    handoff.data_dir = data.path();
    app_setup::SetupOptions options;
    options.socket_base = sockets.path();
    auto r = shell.run(app_context::initial_window_configs(context), [&]() -> core::Status {
      TRY(app_setup::setup_application(app, std::move(handoff), options));
      shell.quit(0);
      return {};
    });
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
BENCHMARK(BM_StartupToEventLoopReady)->Unit(benchmark::kMillisecond);

// One 480-sample block through the audio callback (target < 20 us).
void BM_CaptureCallback480(benchmark::State& state) {
  namespace cap = recording::capture;
  auto shared = std::make_shared<cap::CaptureShared>();
  shared->enabled = {true, false};
  auto sink = std::make_shared<cap::AudioQueue>(1024);
  auto entry = cap::register_source(0, shared, sink);
  shared->current_handle[0] = entry.handle;
  std::vector<float> samples(480, 0.25f);
  for (auto _ : state) {
    cap::on_source_audio(entry.handle, samples.data(), 480, 48000);
    benchmark::DoNotOptimize(sink->try_pop());
  }
  cap::unregister_source(entry);
}
BENCHMARK(BM_CaptureCallback480)->Unit(benchmark::kMicrosecond);

// Baseline: the bare copy of the samples into a new vector.
void BM_Copy480(benchmark::State& state) {
  std::vector<float> samples(480, 0.25f);
  for (auto _ : state) {
    std::vector<float> copy(samples.begin(), samples.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
