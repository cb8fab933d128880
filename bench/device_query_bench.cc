// One device query as the recorder asks it every 2 s: the program's executable started in its
// query mode through the recorder's own child path, beside a bare process start (/bin/true started
// and reaped the same way). Reports the children's processor time per start and their peak
// resident size. Target: one query within 10 ms of processor time and 15 MB resident.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/process.h"
#include "recording/device_query.h"

namespace {

struct ChildUsage {
  double cpu_ms = 0;
  long max_rss_kib = 0;
};

ChildUsage children_usage() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_maxrss};
}

// Runs `start` `state` times and reports the processor time per start and the peak resident size
// of the children it started; with a baseline, the ratios to it.
template <class F>
ChildUsage measure(benchmark::State& state, F&& start) {
  const ChildUsage before = children_usage();
  int64_t runs = 0;
  for (auto _ : state) {
    start();
    ++runs;
  }
  const ChildUsage after = children_usage();
  ChildUsage per{(after.cpu_ms - before.cpu_ms) / double(std::max<int64_t>(runs, 1)), after.max_rss_kib};
  state.counters["cpu_ms"] = per.cpu_ms;
  state.counters["rss_kib"] = double(per.max_rss_kib);
  return per;
}

void bare_start() {
  auto child = core::process::Child::spawn({.program = "/bin/true",
                                            .args = {},
                                            .stdin_mode = core::process::Stdio::Null,
                                            .stdout_mode = core::process::Stdio::Pipe,
                                            .stderr_mode = core::process::Stdio::Null});
  bench::check(child, "start /bin/true");
  auto ended = child->wait(std::chrono::seconds(5));
  if (!ended || !*ended) bench::die("/bin/true did not end");
}

ChildUsage g_bare;

// Registered first: the children's peak resident size only grows, so the bare start's is its own.
void BM_BareProcessStart(benchmark::State& state) { g_bare = measure(state, bare_start); }

void BM_DeviceQueryChild(benchmark::State& state) {
  const recording::ChildQueryOptions options{.program = VESPERLYN_APP_PATH};
  const auto query = measure(state, [&] {
    auto answer = recording::query_devices_in_child("bench", std::nullopt, false, options);
    if (!answer) bench::die("device query: " + answer.error().message);
    benchmark::DoNotOptimize(answer);
  });
  if (g_bare.cpu_ms > 0) state.counters["cpu_ratio_to_bare"] = query.cpu_ms / g_bare.cpu_ms;
  state.counters["bare_cpu_ms"] = g_bare.cpu_ms;
  state.counters["bare_rss_kib"] = double(g_bare.max_rss_kib);
  state.counters["target_cpu_ms"] = 10;
  state.counters["target_rss_kib"] = 15 * 1024;
}

BENCHMARK(BM_BareProcessStart)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceQueryChild)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
