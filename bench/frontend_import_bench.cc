// An import through the page, in the real program's web view on a private X server: a WAV made in
// the page is dropped on the library and goes through the upload commands to the workspace's disk,
// in MB/s from the drop until the page says it is imported (target >= 50). Baseline: the obvious
// form, each 256 KiB chunk sent as a JSON list of numbers through the same command.
// VESPERLYN_IMPORT_BENCH_MIB (default 256) and VESPERLYN_IMPORT_BENCH_BASELINE_MIB (default 16)
// set the sizes.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "frontend_probe.h"
#include "core/json.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;
using bench::TempFolder;

void BM_ImportThroughThePage(benchmark::State& state) {
  if (!bench::display_server()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  Json last;
  for (auto _ : state) {
    TempFolder ws;
    {
      auto opened = workspace::Workspace::open(ws.path());
      if (!opened) bench::die("open workspace: " + opened.error().message());
    }
    std::vector<std::string> env;
    for (const char* name : {"VESPERLYN_IMPORT_BENCH_MIB", "VESPERLYN_IMPORT_BENCH_BASELINE_MIB"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    const bench::ProbeReport run = bench::run_views_probe(ws.path(), "import-bench", {}, env);
    if (run.report.value("state", std::string()) != "ok") bench::die("the import did not finish: " + run.failure);
    last = run.report;
  }
  const double mb = 1e6;
  const double ms = last.value("page_to_disk_ms", 0.0);
  const double base_ms = last.value("baseline_ms", 0.0);
  const double rate = ms > 0 ? last.value("bytes", 0.0) / mb / (ms / 1000) : 0;
  const double base_rate = base_ms > 0 ? last.value("baseline_bytes", 0.0) / mb / (base_ms / 1000) : 0;
  state.counters["page_to_disk_MB_per_s"] = rate;
  state.counters["baseline_MB_per_s"] = base_rate;
  state.counters["page_to_disk_ms"] = ms;
  if (base_rate > 0) state.counters["baseline_ratio"] = rate / base_rate;
}
BENCHMARK(BM_ImportThroughThePage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
