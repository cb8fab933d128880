// Local model files:
// - sha256_file over a 2 GiB file (target >= 1 GB/s and at most 1.1x the time `openssl speed`'s
//   single-core SHA-256 rate gives for its bytes), beside the `sha256sum` command on the same file;
//   ours and openssl alternate five times (VESPERLYN_BENCH_HASH_MB changes the size);
// - verifying an unchanged 4 GiB weights file again (target < 1 ms: two metadata reads and a map
//   lookup), beside one stat() of the file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "ask_ai_models/model_verification.h"
#include "bench_support.h"
#include "local_ai_models/file_hash.h"

namespace {

namespace fs = std::filesystem;

// Times file hashing and repeated verification against outside yardsticks. The hashing benchmark
// fills a real file with pseudo-random data, then compares median times with the sha256sum command
// and with a time computed from openssl's measured rate. The verification benchmark instead uses a
// sparse file, hashes it once to get a matching catalogue entry, verifies it once untimed and then
// times only the repeats.
void write_file(const fs::path& p, uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last block is cut to what remains: 1.5 MiB is written as 1,048,576 and then 524,288
    // bytes.
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
  }
  if (!out) bench::die("could not write " + p.string());
}

// The single-core SHA-256 rate of `openssl speed` on 1 MiB buffers, in bytes per second.
double openssl_sha256_rate() {
  FILE* out = ::popen("openssl speed -seconds 1 -bytes 1048576 -evp sha256 2>/dev/null", "r");
  if (out == nullptr) bench::die("could not run openssl speed");
  char line[512];
  double kilobytes = 0;
  // Reads to the end of the output, keeping the figure from the row that starts with the algorithm
  // name.
  while (std::fgets(line, sizeof line, out) != nullptr)
    if (std::strncmp(line, "sha256 ", 7) == 0) std::sscanf(line + 7, "%lfk", &kilobytes);
  // A missing row leaves kilobytes at 0, which would otherwise become a division by zero in the
  // caller.
  if (::pclose(out) != 0 || kilobytes <= 0) bench::die("openssl speed gave no SHA-256 rate");
  // openssl prints thousands of bytes per second, so 1500000.00k means 1.5e9 bytes per second.
  return kilobytes * 1000.0;
}

void BM_Sha256File(benchmark::State& state) {
  bench::TempFolder folder("vesperlyn-hash-bench");
  const uint64_t bytes = static_cast<uint64_t>(bench::env_int("VESPERLYN_BENCH_HASH_MB", 2048)) << 20;
  const fs::path file = folder.path() / "weights.gguf";
  write_file(file, bytes);
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  // Runs before the timed rounds, so the file has been read through by then and later reads can
  // usually come from the page cache.
  const double baseline = bench::median_ms(3, [&] {
    if (std::system(command.c_str()) != 0) bench::die("sha256sum failed");
  });
  std::vector<double> ours_runs, openssl_runs;
  for (auto _ : state) {
    // Taking both measurements in each round lets a slow drift in clock speed or load affect them
    // alike.
    for (int round = 0; round < 5; ++round) {
      // Converts the rate to milliseconds for this file: 2,147,483,648 bytes at 1.5e9 bytes per
      // second is about 1,432 ms.
      openssl_runs.push_back(static_cast<double>(bytes) / openssl_sha256_rate() * 1000.0);
      auto t0 = std::chrono::steady_clock::now();
      auto digest = local_ai_models::sha256_file(file, local_ai_models::always_continue);
      ours_runs.push_back(bench::ms_since(t0));
      if (!digest) bench::die(digest.error().message);
      benchmark::DoNotOptimize(digest);
    }
  }
  std::sort(ours_runs.begin(), ours_runs.end());
  std::sort(openssl_runs.begin(), openssl_runs.end());
  const double ours = ours_runs[ours_runs.size() / 2];
  const double openssl = openssl_runs[openssl_runs.size() / 2];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 5 * bytes));
  bench::report_ms(state, ours, "sha256sum_ms", baseline, "ratio");
  state.counters["openssl_speed_ms"] = openssl;
  state.counters["ratio_vs_openssl"] = ours / openssl;
  state.counters["target_ratio_vs_openssl"] = 1.1;
  // Megabytes per millisecond equal gigabytes per second: 2,147 MB in 2,000 ms gives 1.07. It uses
  // the median hash time, as the loop's own time also includes the openssl runs.
  state.counters["gb_per_s"] = static_cast<double>(bytes) / 1e6 / ours;
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ReverifyUnchangedWeights(benchmark::State& state) {
  bench::TempFolder folder("vesperlyn-verify-bench");
  const fs::path file = folder.path() / "weights.gguf";
  const uint64_t bytes = 4ULL << 30;
  { std::ofstream(file) << ""; }
  // Extends the length without writing data, so the file takes almost no disk space and reads back
  // as zeros.
  if (::truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) bench::die("truncate failed");  // sparse
  auto digest = local_ai_models::sha256_file(file, local_ai_models::always_continue);
  bench::check(digest, "first hash");
  // The entry carries the digest just computed, so verification has a true match to find.
  const ask_ai_models::CataloguedFile weights{"Bench model", file, bytes, *digest};
  // Must come before the loop, which is meant to see only a file that has already been verified.
  bench::check(ask_ai_models::verify_model_weights(weights, local_ai_models::always_continue), "first verification");
  const double baseline = bench::median_ms(101, [&] {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(file.c_str(), &st));
  });
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto again = ask_ai_models::verify_model_weights(weights, local_ai_models::always_continue);
    total += bench::ms_since(t0);
    ++n;
    if (!again) bench::die(again.error().message);
  }
  // Reports the mean of the repeats, while the stat baseline is a median of 101 calls.
  bench::report_ms(state, total / static_cast<double>(n), "stat_ms", baseline, "ratio", 1.0);
}
// With no fixed iteration count the library may call the function several times to settle on one,
// repeating the 4 GiB hash each time.
BENCHMARK(BM_ReverifyUnchangedWeights)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
