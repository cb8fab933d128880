// An import through the page, in the real program's web view on a private X server: a WAV made in
// the page is dropped on the library and goes through the upload commands to the workspace's disk,
// in MB/s from the drop until the page says it is imported (target >= 50). Baseline: the obvious
// form, each 256 KiB chunk sent as a JSON list of numbers through the same command.
// VESPERLYN_IMPORT_BENCH_MIB (default 256) and VESPERLYN_IMPORT_BENCH_BASELINE_MIB (default 16)
// set the sizes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/json.h"
#include "testing/child.h"
#include "testing/xvfb.h"
#include "workspace/workspace.h"

namespace {

using Json = core::json::Value;
using bench::TempFolder;

vtest::XServer* server() {
  static std::unique_ptr<vtest::XServer> s = vtest::XServer::start();
  return s.get();
}

void BM_ImportThroughThePage(benchmark::State& state) {
  if (!server()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  Json last;
  for (auto _ : state) {
    TempFolder ws;
    TempFolder out;
    {
      auto opened = workspace::Workspace::open(ws.path());
      if (!opened) bench::die("open workspace: " + opened.error().message());
    }
    vtest::RunOptions o;
    o.timeout = std::chrono::milliseconds(120'000);
    o.env = vtest::display_child_env(server()->display());
    o.env.push_back("HOME=" + out.path().string());
    o.env.push_back("XDG_RUNTIME_DIR=" + out.path().string());
    o.env.push_back("XDG_DATA_HOME=" + (out.path() / "share").string());
    for (const char* name : {"VESPERLYN_IMPORT_BENCH_MIB", "VESPERLYN_IMPORT_BENCH_BASELINE_MIB"})
      if (const char* v = std::getenv(name)) o.env.push_back(std::string(name) + "=" + v);
    auto run = vtest::run(FRONTEND_VIEWS_PROBE,
                          {ws.path().string(), out.path().string(), "1280", "800", "light", "import-bench"}, o);
    bench::check(run, "run the probe");
    std::ifstream in(out.path() / "report.json");
    std::stringstream text;
    text << in.rdbuf();
    auto report = core::json::parse(text.str());
    if (!report || !report->is_object() || report->value("state", std::string()) != "ok")
      bench::die("the import did not finish: " + text.str() + run->err);
    last = *report;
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
