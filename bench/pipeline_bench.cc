// The media hash cache and the segments fingerprint.
// - cold cached_file_sha256 of a 128 MiB file (a fresh table each time) against a plain read of
//   the same file: the rate to watch is bytes_per_second (target >= 300 MB/s);
// - a warm hit (unchanged file, one metadata query) against a bare statx (target < 20 us);
// - segments_fingerprint of 10,000 segments against dumping the same array (target < 20 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "pipeline/request_snapshot.h"
#include "transcript_timing/media_hash.h"

namespace {

constexpr size_t kFileBytes = 128u << 20;

const std::filesystem::path& media_file() {
  static bench::TempFolder folder("vesperlyn-pipeline-bench");
  static const std::filesystem::path path = [] {
    auto p = folder.path() / "long.wav";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) out << block;
    return p;
  }();
  return path;
}

size_t plain_read(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(64 << 10);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

void BM_CachedSha256Cold(benchmark::State& state) {
  const auto& p = media_file();
  const double read_ms = bench::median_ms(3, [&] { benchmark::DoNotOptimize(plain_read(p)); });
  double ours = 0;
  for (auto _ : state) {
    transcript_timing::MediaHashCache cache;
    auto t0 = std::chrono::steady_clock::now();
    auto h = cache.sha256(p);
    ours = bench::ms_since(t0);
    bench::check(h, "hash");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  bench::report_ms(state, ours, "plain_read_ms", read_ms, "ratio_to_read");
  state.counters["MB_per_s"] = static_cast<double>(kFileBytes) / 1e6 / (ours / 1000);
}

void BM_CachedSha256WarmHit(benchmark::State& state) {
  const auto& p = media_file();
  transcript_timing::MediaHashCache cache;
  bench::check(cache.sha256(p), "first hash");
  const double stat_ms = bench::median_ms(1001, [&] {
    struct statx st {};
    benchmark::DoNotOptimize(::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st));
  });
  for (auto _ : state) benchmark::DoNotOptimize(cache.sha256(p));
  const double ours = bench::median_ms(1001, [&] { benchmark::DoNotOptimize(cache.sha256(p)); });
  bench::report_ms(state, ours, "statx_ms", stat_ms, "ratio_to_statx", 0.020);
}

const nlohmann::json& segments() {
  static const nlohmann::json s = [] {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i)
      list.push_back({{"id", fmt::format("seg-{}", i)},
                      {"text", fmt::format("segment number {} with some words in it, and \"quotes\" ü", i)},
                      {"start", i + 0.25},
                      {"end", i + 0.75},
                      {"speaker", "SPEAKER_01"}});
    return list;
  }();
  return s;
}

void BM_SegmentsFingerprint(benchmark::State& state) {
  const auto& s = segments();
  const double dump_ms = bench::median_ms(5, [&] { benchmark::DoNotOptimize(s.dump()); });
  for (auto _ : state) benchmark::DoNotOptimize(pipeline::segments_fingerprint(s));
  const double ours = bench::median_ms(5, [&] { benchmark::DoNotOptimize(pipeline::segments_fingerprint(s)); });
  bench::report_ms(state, ours, "nlohmann_dump_ms", dump_ms, "ratio_to_dump", 20);
}

BENCHMARK(BM_CachedSha256Cold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CachedSha256WarmHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SegmentsFingerprint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
