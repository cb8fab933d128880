// The local language-model runtime:
// - start to ready with the stand-in server (target < 500 ms): spawn, port reservation, the
//   /props identity and the alias check, then the stop; beside spawning and reaping /bin/true;
// - the stderr reader's memory over 100 MB without a newline (target: constant, far below the
//   input), beside a plain read loop over the same pipe (VESPERLYN_BENCH_STDERR_MB changes the size).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "ask_ai_runtime/server_start.h"
#include "ask_ai_runtime/stderr_summary.h"
#include "bench_support.h"
#include "llama_server_fixture.h"

extern char** environ;

namespace {

void spawn_true() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) bench::die("posix_spawn failed");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) bench::die("waitpid failed");
}

void BM_StartToReady(benchmark::State& state) {
  llama_fixture::LlamaServerFixture fx;
  fx.answer_model("gemma-4-e4b");
  const double baseline = bench::median_ms(21, spawn_true);
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto server = ask_ai_runtime::start_server(*fx.host, "gemma-4-e4b", std::make_shared<core::CancelFlag>(), 100,
                                               false, false);
    times.push_back(bench::ms_since(t0));
    if (!server) bench::die(server.error().message);
    state.PauseTiming();
    { auto stopped = std::move(*server); }  // the stop is not part of start-to-ready
    state.ResumeTiming();
  }
  std::sort(times.begin(), times.end());
  bench::report_ms(state, times[times.size() / 2], "spawn_true_ms", baseline, "ratio", 500);
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// Peak resident memory of this process so far, in MB.
double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Writes `bytes` of 'x' (never a newline) into a new pipe from a thread; returns the read end.
int feed_without_newlines(uint64_t bytes, std::thread& writer) {
  int fds[2];
  if (::pipe(fds) != 0) bench::die("pipe failed");
  writer = std::thread([fd = fds[1], bytes] {
    std::string block(64 << 10, 'x');
    for (uint64_t done = 0; done < bytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
      const ssize_t w = ::write(fd, block.data(), n);
      if (w <= 0) break;
      done += static_cast<uint64_t>(w);
    }
    ::close(fd);
  });
  return fds[0];
}

void BM_StderrReaderWithoutNewlines(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(bench::env_int("VESPERLYN_BENCH_STDERR_MB", 100)) << 20;
  const double baseline = bench::median_ms(3, [&] {
    std::thread writer;
    const int fd = feed_without_newlines(bytes, writer);
    char buf[ask_ai_runtime::kReadChunk];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    writer.join();
  });
  double ours = 0;
  double growth_mb = 0;
  uint64_t lines = 0;
  bool truncated = false;
  for (auto _ : state) {
    const double before = peak_rss_mb();
    std::thread writer;
    const int fd = feed_without_newlines(bytes, writer);
    ask_ai_runtime::StderrSummaryState summary;
    auto t0 = std::chrono::steady_clock::now();
    ask_ai_runtime::read_stderr_lines(fd, summary);  // closes fd
    ours = bench::ms_since(t0);
    writer.join();
    growth_mb = std::max(growth_mb, peak_rss_mb() - before);
    lines = summary.lines_seen.load();
    truncated = summary.truncated.load();
  }
  if (!truncated) bench::die("the reader did not mark the endless line as cut");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  bench::report_ms(state, ours, "plain_read_ms", baseline, "ratio");
  state.counters["input_mb"] = static_cast<double>(bytes >> 20);
  state.counters["peak_rss_growth_mb"] = growth_mb;
  state.counters["lines_seen"] = static_cast<double>(lines);
}
BENCHMARK(BM_StderrReaderWithoutNewlines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
