#pragma once
// Helpers the benchmarks share: sizes from the environment, aborting on setup failures, private
// scratch folders, wall times of baselines measured beside the benchmark loop, and the counters
// that put a figure beside its baseline.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace bench {

// The positive integer in environment variable `name`, else `fallback`.
inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

// A KiB figure of /proc/self/status ("VmRSS:", "VmHWM:"), 0 when absent.
inline uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(std::string(key).size()));
  }
  return 0;
}

// Restarts the process's peak resident size (VmHWM) from its current size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Setup that fails leaves nothing worth measuring: say what failed and stop.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The same for a setup step's Status or Result, printed as "what: error".
template <class T>
void check(const std::expected<T, core::Error>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
}

// A fresh private folder under `base` (the temporary folder unless said), removed with its
// contents afterwards. A bench cannot run without it, so failing to make one aborts.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "vesperlyn-bench",
                      const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Milliseconds of wall time since `t0`.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median wall time of `runs` calls of `f`, in milliseconds.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(ms_since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The loop of a benchmark over a document of `bytes`: `f` runs once an iteration with its result
// kept from the optimiser, and the bytes count toward the reported rate.
template <class F>
void loop_over_bytes(benchmark::State& state, size_t bytes, F&& f) {
  for (auto _ : state) {
    auto result = f();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Our time beside the baseline's, in milliseconds, as counters ours_ms, `baseline` and `ratio`
// (ours / baseline); a target above zero adds target_ms.
inline void report_ms(benchmark::State& state, double ours_ms, const char* baseline, double baseline_ms,
                      const char* ratio, double target_ms = 0) {
  state.counters["ours_ms"] = ours_ms;
  state.counters[baseline] = baseline_ms;
  state.counters[ratio] = ours_ms / baseline_ms;
  if (target_ms > 0) state.counters["target_ms"] = target_ms;
}

// What the list of recordings reads, read raw: the meta rows with their projected columns, the
// summary counts and the translation records, every column's bytes touched and nothing parsed.
inline void raw_list_reads(sqlite3* db) {
  static const char* kQueries[] = {
      "SELECT meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, timing_validation_stale, "
      "translation_source_hash, translation_source_hash_projected FROM memo_meta WHERE purging IS NOT 1 "
      "ORDER BY seq DESC",
      "SELECT memo_id, COUNT(*) FROM summary_documents GROUP BY memo_id",
      "SELECT CASE WHEN json_type(payload, '$.memo_id') = 'text' THEN json_extract(payload, '$.memo_id') END, "
      "json_remove( payload, '$.segments', '$.source_snapshot', '$.work_checkpoint', '$.previous', '$.text' ) "
      "FROM records WHERE kind = 'translation' AND json_valid(payload) ORDER BY rowid DESC"};
  size_t bytes = 0;
  for (const char* sql : kQueries) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
    }
    sqlite3_finalize(stmt);
  }
  benchmark::DoNotOptimize(bytes);
}

}  // namespace bench
