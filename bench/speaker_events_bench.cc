// Speaker worker events: the parent's reader of the worker's stream (limits, grammar, parsing,
// the hand-over to a driver thread) on 64 MiB of progress and detail lines through a pipe, beside
// reading the same bytes through the same pipe and splitting them at line feeds.
// Target: at least 100 MB/s of lines.
//
// Flags: SPEAKER_EVENTS_BENCH_MIB (stream size in MiB, default 16; the reader's own limit is 20).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "core/fs.h"
#include "speaker_process/supervision.h"

namespace {

namespace sp = speaker_process;

std::string stream(size_t bytes) {
  std::string out = "{\"Stage\":[\"Begin\",\"diarizer-inference\",{}]}\n";
  uint32_t count = 0;
  while (out.size() < bytes) {
    out += fmt::format("{{\"Progress\":[{},4000000]}}\n", ++count);
    out += "{\"Stage\":[\"Detail\",\"speaker-embeddings\",{\"done\":" + std::to_string(count) + ",\"window\":\"w\"}]}\n";
  }
  out += "{\"Stage\":[\"End\",\"diarizer-inference\",{}]}\n{\"Result\":{\"Err\":\"done\"}}\n";
  return out;
}

// Writes `bytes` into a fresh pipe on a thread and hands back the read end.
int feed(const std::string& bytes, std::thread& writer) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) bench::die("pipe");
  writer = std::thread([w = fds[1], &bytes] {
    (void)core::fs::write_all(w, bytes);
    ::close(w);
  });
  return fds[0];
}

void BM_WorkerEventReader(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(bench::env_int("SPEAKER_EVENTS_BENCH_MIB", 16)) << 20;
  const std::string text = stream(bytes);
  const auto read_once = [&] {
    std::thread writer;
    const int fd = feed(text, writer);
    sp::SupervisionState supervision(sp::compute_deadlines(core::real_clock().mono_now(), 7200, false));
    sp::EventQueue queue(sp::kEventQueueCapacity);
    size_t events = 0;
    std::thread driver([&] {
      for (;;) {
        if (auto batch = queue.pop(std::chrono::milliseconds(25), core::real_clock())) {
          events += batch->size();
        } else if (queue.closed()) {
          break;
        }
      }
    });
    sp::read_worker_events(fd, supervision, queue, false, core::real_clock());
    driver.join();
    writer.join();
    return events;
  };
  const auto baseline = [&] {
    std::thread writer;
    const int fd = feed(text, writer);
    char buf[8192];
    size_t lines = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ::close(fd);
    writer.join();
    return lines;
  };
  bench::loop_over_bytes(state, text.size(), read_once);
  const double ours = bench::median_ms(3, read_once);
  const double raw = bench::median_ms(3, baseline);
  bench::report_ms(state, ours, "raw_pipe_ms", raw, "ratio");
  state.counters["MB_per_s"] = static_cast<double>(text.size()) / 1e6 / (ours / 1e3);
}
BENCHMARK(BM_WorkerEventReader)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
