// Local model files:
// - sha256_file over a 2 GiB file (target >= 1 GB/s), beside the `sha256sum` command on the same
//   file in the same run (VESPERLYN_BENCH_HASH_MB changes the size);
// - verifying an unchanged 4 GiB weights file again (target < 1 ms: two metadata reads and a map
//   lookup), beside one stat() of the file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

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

void write_file(const fs::path& p, uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
  }
  if (!out) bench::die("could not write " + p.string());
}

void BM_Sha256File(benchmark::State& state) {
  bench::TempFolder folder("vesperlyn-hash-bench");
  const uint64_t bytes = static_cast<uint64_t>(bench::env_int("VESPERLYN_BENCH_HASH_MB", 2048)) << 20;
  const fs::path file = folder.path() / "weights.gguf";
  write_file(file, bytes);
  const std::string command = "sha256sum '" + file.string() + "' > /dev/null";
  const double baseline = bench::median_ms(3, [&] {
    if (std::system(command.c_str()) != 0) bench::die("sha256sum failed");
  });
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto digest = local_ai_models::sha256_file(file, local_ai_models::always_continue);
    ours = bench::ms_since(t0);
    if (!digest) bench::die(digest.error().message);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  bench::report_ms(state, ours, "sha256sum_ms", baseline, "ratio");
  state.counters["gb_per_s"] = static_cast<double>(bytes) / 1e6 / ours;
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReverifyUnchangedWeights(benchmark::State& state) {
  bench::TempFolder folder("vesperlyn-verify-bench");
  const fs::path file = folder.path() / "weights.gguf";
  const uint64_t bytes = 4ULL << 30;
  { std::ofstream(file) << ""; }
  if (::truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) bench::die("truncate failed");  // sparse
  auto digest = local_ai_models::sha256_file(file, local_ai_models::always_continue);
  bench::check(digest, "first hash");
  const ask_ai_models::CataloguedFile weights{"Bench model", file, bytes, *digest};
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
  bench::report_ms(state, total / static_cast<double>(n), "stat_ms", baseline, "ratio", 1.0);
}
BENCHMARK(BM_ReverifyUnchangedWeights)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
