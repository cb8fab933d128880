// Receiving one recorder file: every block written to the job's temporary file and hashed as it
// goes, then flushed (target at least 300 MB/s). Reported beside `sha256sum` hashing the same
// received file in the same run, the obvious floor of reading and hashing it once.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"

namespace {

namespace rjob = external_recorder::files;

constexpr size_t kBlock = 64 * 1024;

void BM_ReceiveWriteAndHash(benchmark::State& state) {
  const size_t megabytes = static_cast<size_t>(bench::env_int("VESPERLYN_BENCH_RECEIVE_MB", 256));
  const size_t total = megabytes * 1024 * 1024;
  std::string block(kBlock, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131u) & 0xff);
  bench::TempFolder dir;
  const auto library = rjob::prepare_recorder_library(dir.path());
  bench::check(library, "library");
  std::string received_path;
  double ours = 0;
  for (auto _ : state) {
    auto job = rjob::create_receive_job_for_library(dir.path(), "REC001.WAV", "bench", *library);
    bench::check(job, "job");
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += kBlock) bench::check(rjob::write_received_chunk(**job, block), "write");
    bench::check(rjob::flush_received_audio(**job), "flush");
    benchmark::DoNotOptimize(rjob::digest_hex(**job));
    ours = bench::ms_since(t0);
    received_path = ((*job)->manifest.destination / rjob::temporary_folder_name((*job)->manifest.token) /
                     std::string(rjob::kOriginalPartName))
                        .string();
    // The baseline reads the same bytes once, hashed by the system's tool.
    const auto t1 = std::chrono::steady_clock::now();
    const std::string command = fmt::format("sha256sum '{}' > /dev/null", received_path);
    if (std::system(command.c_str()) != 0) bench::die("sha256sum failed");
    const double baseline = bench::ms_since(t1);
    state.counters["ours_ms"] = ours;
    state.counters["sha256sum_ms"] = baseline;
    state.counters["ratio_vs_sha256sum"] = ours / baseline;
    state.counters["mb_per_s"] = static_cast<double>(megabytes) / (ours / 1000.0);
    state.counters["target_mb_per_s"] = 300;
    job->reset();
  }
}

}  // namespace

BENCHMARK(BM_ReceiveWriteAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
