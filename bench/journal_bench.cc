// Runtime journal: the record path's p99 with 8 producers while the writer is stalled (another
// process holds the retention gate, so each line waits out the gate budget and the queue stays
// full), beside one plain compact dump of the same record; and the previous-run analysis of a
// full 24 MiB journal folder, beside reading the same files and parsing every line.
//
// Flags: JOURNAL_BENCH_RECORDS (records per producer, default 20000).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/fs.h"
#include "core/time.h"
#include "runtime_journal/journal_instance.h"
#include "runtime_journal/reader.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Measures two sides of a journal with hand-kept clocks and reports the results as counters, since
// the benchmark's own loop time also covers setup and baselines. The record side starts a fresh
// journal, takes its lock file, releases eight threads at once and merges their latencies before
// ranking them. The read side writes its journal files once, then in each iteration times the
// scoped reader first and a plain read-and-parse loop over the same folder second.
Json sample_fields(int i) {
  return Json{{"stage", "prepare"}, {"step_index", i}, {"outcome", "ok"}, {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
}

// Both start-up flags are off and the app uuid is a constant, so the setup does not depend on the
// binary being run.
runtime_journal::JournalOptions quiet() {
  runtime_journal::JournalOptions o;
  o.probe_identity = false;
  o.hash_executable = false;
  o.app_binary_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return o;
}

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  // Sorts the caller's vector in place, then picks by rank without interpolating: 160,000 samples
  // at 0.99 give index 158,400. The min keeps p = 1.0 on the last element. The vector must not be
  // empty.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_RecordWithStalledWriter(benchmark::State& state) {
  const int per = bench::env_int("JOURNAL_BENCH_RECORDS", 20000);
  for (auto _ : state) {
    // Locals go in reverse order of declaration, so the folder must come before the journal and
    // the gate to outlive both.
    bench::TempFolder dir("vesperlyn-journal-bench");
    auto journal = runtime_journal::Journal::start(dir.path(), "normal", quiet());
    // Stall the writer: hold the gate from another open file.
    core::fs::UniqueFd gate(::open((dir.path() / "runtime-journal" / ".retention.lock").c_str(), O_RDWR));
    // The lock file is opened without O_CREAT, so starting the journal must already have made it.
    // flock belongs to the open file description, which is why a second open in this same process
    // still conflicts with the journal's own.
    if (!gate || ::flock(gate.get(), LOCK_EX) != 0) bench::die("gate");
    std::vector<std::vector<double>> times(8);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop variable moves on while the thread runs. Each
      // thread touches just its own vector in times, so no lock is needed.
      threads.emplace_back([&, t] {
        times[t].reserve(static_cast<size_t>(per));
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < per; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          // Building the sample fields falls inside the timed span, so each figure includes that
          // cost as well as the call.
          journal->record_at_level("pipeline", "stage_end", sample_fields(i), "info");
          times[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    // Released only after all eight threads exist, so early ones do not run without contention.
    go.store(true);
    for (auto& th : threads) th.join();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    // Baseline: one compact dump of a record of the same size, single thread.
    std::vector<double> base;
    // Built once outside the timing, so the baseline pays for serialising alone.
    const Json rec = {{"at", core::now_rfc3339()}, {"event", "stage_end"}, {"fields", sample_fields(1)},
                      {"level", "info"}, {"module", "pipeline"}, {"mono_ms", 1}, {"pid", 1},
                      {"process_instance_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                      {"run_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"schema", 1}, {"seq", 1}};
    for (int i = 0; i < per; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(rec.dump());
      base.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double p99 = percentile(all, 0.99);
    state.counters["record_p50_us"] = percentile(all, 0.50);
    state.counters["record_p99_us"] = p99;
    state.counters["dump_p99_us"] = percentile(base, 0.99);
    state.counters["ratio_p99"] = p99 / percentile(base, 0.99);
    state.counters["target_p99_us"] = 20;
    // Read while the gate is still held, so the count belongs to the stalled period.
    state.counters["queue_drops"] = journal->status()["queue_drops"].get<double>();
    ::flock(gate.get(), LOCK_UN);
  }
}

// Fills the folder with files of just under 2 MiB each. All twelve are needed: eleven still total
// less than the 23,068,672-byte limit in the loop condition, and twelve come just short of 24 MiB.
void fill_journal(const fs::path& data) {
  const fs::path dir = data / "runtime-journal";
  fs::create_directories(dir);
  const std::string run = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  uint64_t seq = 0, total = 0;
  for (int s = 0; s < 12 && total < 25'165'824 - 2'097'152; ++s) {
    std::ofstream out(dir / fmt::format("journal-20260101-000000-000-1-{}.jsonl", s));
    uint64_t bytes = 0;
    // The 600-byte reserve is larger than one line, so the last line written cannot push the file
    // past 2 MiB.
    while (bytes + 600 < 2'097'152) {
      // Braced initialisers run left to right, so step_index and mono_ms take seq before the
      // increment at the end: the first record has step_index 0 and seq 1. seq runs on across
      // files.
      Json r = {{"at", "2026-01-01T00:00:00.123+00:00"}, {"event", "stage_end"},
                {"fields", {{"stage", "prepare"}, {"step_index", seq}, {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                            {"app_binary_uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"started_at", "2026-01-01T00:00:00+00:00"},
                            {"process_launch_at", nullptr}}},
                {"level", "info"}, {"module", "pipeline"}, {"mono_ms", seq}, {"pid", 4242},
                {"process_instance_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"run_id", run}, {"schema", 1},
                {"seq", ++seq}};
      const std::string line = r.dump() + "\n";
      out << line;
      bytes += line.size();
    }
    total += bytes;
  }
}

void BM_PreviousRunAnalysisOf24MiB(benchmark::State& state) {
  bench::TempFolder dir("vesperlyn-journal-read");
  fill_journal(dir.path());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = runtime_journal::read_scoped_events(dir.path(), std::nullopt, {}, 0, 2'000'000'000);
    benchmark::DoNotOptimize(r.events.size());
    const double ours = bench::ms_since(t0);
    const double base = bench::median_ms(1, [&] {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(dir.path() / "runtime-journal")) {
        auto text = core::fs::read_file(e.path());
        if (!text) continue;
        size_t pos = 0;
        // Parsing stops at 40,000 lines over the whole folder, not per file. The split relies on
        // fill_journal ending each line with a newline.
        while (pos < text->size() && n < 40'000) {
          size_t nl = text->find('\n', pos);
          benchmark::DoNotOptimize(Json::parse(text->substr(pos, nl - pos)));
          pos = nl + 1;
          ++n;
        }
      }
    });
    bench::report_ms(state, ours, "parse_ms", base, "ratio", 1000);
    state.counters["validated"] = static_cast<double>(r.validated_events);
  }
}

}  // namespace

// One iteration is already 160,000 timed calls at the default setting.
BENCHMARK(BM_RecordWithStalledWriter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviousRunAnalysisOf24MiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
