// Generated-context hot paths against their obvious baselines, measured in the same run:
//   - asset lookup and decompression of a ~600 KB compressed entry vs. a plain copy of its bytes
//     (target: under 15 ms per read);
//   - locale::translate vs. one hash-map find (target: under 1 us);
//   - a version-access acquire and release vs. an uncontended mutex lock and unlock (under 1 us).
#include <benchmark/benchmark.h>

#include <brotli/decode.h>
#include <chrono>
#include <mutex>
#include <random>
#include <unordered_map>

#include "frontend_assets/asset_table.h"
#include "locale/catalogue.h"
#include "version_access/version_access.h"

namespace {

// Nanoseconds per call of `f`, over `n` calls.
template <class F>
double ns_per_call(int n, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// Text-like content that compresses to roughly 600 KB: words drawn at random from a small vocabulary
// plus random tokens, as minified scripts look to a compressor.
const std::string& big_script() {
  static const std::string s = [] {
    std::mt19937 rng(7);
    std::string out;
    const char* words[] = {"function", "return", "const", "this", "=>", "{", "}", "(", ")", ";", "async", "await"};
    while (out.size() < 1'350'000) {
      out += words[rng() % 12];
      out += ' ';
      for (int i = 0; i < 4; ++i) out += static_cast<char>('a' + rng() % 26);
      out += static_cast<char>('0' + rng() % 10);
    }
    return out;
  }();
  return s;
}

struct BigTable {
  std::string compressed = frontend_assets::brotli_compress(big_script(), 5);
  frontend_assets::FrontendAssetTable table{
      {{"/assets/index-big.js", {reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size()}}}, {}, {}};
};

BigTable& big() {
  static BigTable b;
  return b;
}

void one_shot_decode(const std::string& compressed, std::string& out) {
  size_t size = out.size();
  BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
  benchmark::DoNotOptimize(out.data());
}

void BM_AssetLookupDecompress(benchmark::State& state) {
  auto& b = big();
  auto ours = [&] {
    auto bytes = b.table.get("/assets/index-big.js");
    benchmark::DoNotOptimize(bytes);
  };
  for (auto _ : state) ours();
  std::string out(big_script().size(), '\0');
  state.counters["compressed_kb"] = static_cast<double>(b.compressed.size()) / 1024.0;
  state.counters["vs_one_shot_decode"] = ns_per_call(5, ours) / ns_per_call(5, [&] { one_shot_decode(b.compressed, out); });
}
BENCHMARK(BM_AssetLookupDecompress)->Unit(benchmark::kMillisecond);

void BM_Baseline_OneShotDecode(benchmark::State& state) {
  auto& b = big();
  std::string out(big_script().size(), '\0');
  for (auto _ : state) one_shot_decode(b.compressed, out);
}
BENCHMARK(BM_Baseline_OneShotDecode)->Unit(benchmark::kMillisecond);

std::unordered_map<std::string, std::string>& baseline_map() {
  static std::unordered_map<std::string, std::string> m = [] {
    std::unordered_map<std::string, std::string> out;
    for (int i = 0; i < 95; ++i) out.emplace("native.key." + std::to_string(i), "text " + std::to_string(i));
    out.emplace("native.tray.open", "Открыть запись");
    return out;
  }();
  return m;
}

void baseline_find() {
  auto it = baseline_map().find("native.tray.open");
  std::string copy = it->second;
  benchmark::DoNotOptimize(copy);
}

void BM_Translate(benchmark::State& state) {
  (void)locale::translate("ru", "native.tray.open");  // builds the catalogue once
  auto ours = [] {
    auto t = locale::translate("ru", "native.tray.open");
    benchmark::DoNotOptimize(t);
  };
  for (auto _ : state) ours();
  state.counters["vs_hash_find"] = ns_per_call(100000, ours) / ns_per_call(100000, baseline_find);
}
BENCHMARK(BM_Translate);

void BM_TranslateByAlias(benchmark::State& state) {
  for (auto _ : state) {
    auto t = locale::translate("zh-CN", "Open Recording");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TranslateByAlias);

void BM_Baseline_HashMapFind(benchmark::State& state) {
  for (auto _ : state) baseline_find();
}
BENCHMARK(BM_Baseline_HashMapFind);

void BM_GateAcquireRelease(benchmark::State& state) {
  version_access::VersionGate gate;
  auto ours = [&] {
    auto access = gate.acquire(true);
    benchmark::DoNotOptimize(access);
  };
  for (auto _ : state) ours();
  std::mutex mu;
  state.counters["vs_mutex"] = ns_per_call(1000000, ours) / ns_per_call(1000000, [&] {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_GateAcquireRelease);

void BM_Baseline_MutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_MutexLockUnlock);

}  // namespace

BENCHMARK_MAIN();
