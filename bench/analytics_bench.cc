// Product analytics and the diagnostic journal mirror.
//  - analytics::track (through the export result builder) while the main loop is blocked: the
//    worker's posted step never runs, so the queue fills and later events are dropped; p99 of one
//    call beside building the same parameters and offering them to a bounded queue (target
//    p99 < 20 us, never blocking).
//  - 100,000 journal records with the mirror (the SDK published, as in the program) beside the same
//    records handed to the mirror alone and their fields built alone; the record path without the
//    mirror is the first less the second, with it the first less the third, and their ratio is
//    the mirror's cost (target <= 2.0). The mirror makes a second record of each one: the SDK
//    checks every field again under its own contract (a screen for secrets on every text among
//    them), checks the ids, stamps the time and writes its own line, on the caller's thread, which
//    is the journal's own work for its line less the file. So it costs about as much as the
//    journal's record, not a fifth of it: the bound is that it costs no more.
//
// Flags: ANALYTICS_BENCH_EVENTS (tracked events, default 20000), MIRROR_BENCH_RECORDS (default
// 100000).
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/analytics.h"
#include "analytics_consent/consent_record.h"
#include "bench_support.h"
#include "core/bounded_queue.h"
#include "diagnostic_bridge/journal_mirror.h"
#include "diagnostic_bridge/sdk_start.h"
#include "runtime_journal/journal.h"
#include "runtime_journal/journal_instance.h"

namespace {

using Json = nlohmann::json;

double percentile_of(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TrackWithTheMainLoopBlocked(benchmark::State& state) {
  const int n = bench::env_int("ANALYTICS_BENCH_EVENTS", 20000);
  for (auto _ : state) {
    bench::TempFolder dir("vesperlyn-analytics-bench");
    std::ofstream(dir.path() / analytics::kConsentFileName) << R"({"policy_version":1,"enabled":true})";
    analytics::Options o;
    o.data_dir = dir.path();
    o.policy_allowed = true;
    o.app_id = "com.calbrest.vesperlyn";
    o.library.initialize = [](const char*) { return 1; };
    o.library.collection = [](int32_t) { return 1; };
    o.library.event = [](const char*, const char*) { return 1; };
    // The start-up steps run at once; every later step waits for a main loop that never turns.
    std::atomic<bool> blocked{false};
    auto held = std::make_shared<std::vector<std::function<void()>>>();
    auto held_mu = std::make_shared<std::mutex>();
    o.post_main = [&blocked, held, held_mu](std::function<void()> step) {
      if (!blocked.load()) {
        step();
        return true;
      }
      std::lock_guard lock(*held_mu);
      held->push_back(std::move(step));
      return true;
    };
    auto analytics_state = analytics::Analytics::start(std::move(o));
    if (!analytics_state->enabled_generation().first) bench::die("analytics did not switch on");
    blocked.store(true);
    analytics::ScopedInstance published(analytics_state);

    std::vector<double> ours;
    ours.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      analytics_state->record_result("transcript", "export", true, std::string("md"));
      ours.push_back(micros_since(t0));
    }
    // Baseline: the same parameters built and offered to a bounded queue of the same size.
    core::BoundedQueue<Json> queue(analytics::kEventQueueCapacity);
    std::vector<double> base;
    base.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      Json p{{"result_type", "transcript"}, {"action", "export"}, {"success", true}, {"format", "md"}};
      benchmark::DoNotOptimize(queue.try_push(std::move(p)));
      base.push_back(micros_since(t0));
    }
    const double p99 = percentile_of(ours, 0.99);
    state.counters["track_p50_us"] = percentile_of(ours, 0.50);
    state.counters["track_p99_us"] = p99;
    state.counters["track_max_us"] = ours.back();
    state.counters["queue_p99_us"] = percentile_of(base, 0.99);
    state.counters["ratio_p99"] = p99 / std::max(percentile_of(base, 0.99), 1e-3);
    state.counters["target_p99_us"] = 20;
    state.counters["dropped"] = static_cast<double>(analytics_state->queue_dropped());
    // Let the worker go: its held step is answered late, which ends its wait.
    blocked.store(false);
    {
      std::lock_guard lock(*held_mu);
      for (auto& step : *held) step();
      held->clear();
    }
    analytics_state->stop_worker();
  }
}

Json mirror_fields(int i) {
  return Json{{"stage", "prepare"}, {"step_index", i}, {"outcome", "ok"}, {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
}

void BM_JournalMirror(benchmark::State& state) {
  const int n = bench::env_int("MIRROR_BENCH_RECORDS", 100000);
  // Before any SDK is published the start-up buffer keeps 256 events and counts the rest: what is
  // left is the mirror's own work.
  auto t_unpublished = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) diagnostic_bridge::mirror_journal_record("info", "pipeline", "stage_end", mirror_fields(i));
  const double unpublished_ms = bench::ms_since(t_unpublished);
  bench::TempFolder data("vesperlyn-mirror-bench");
  diagnostic_bridge::StartOptions start;
  start.data_dir = data.path();
  start.app_version = "0.2.1";
  start.hash_executable = false;
  diagnostic_bridge::application_sdk().start(start);
  if (!diagnostic_bridge::application_sdk().get()) bench::die("diagnostic SDK did not open");
  for (auto _ : state) {
    bench::TempFolder dir("vesperlyn-mirror-journal");
    runtime_journal::JournalOptions o;
    o.probe_identity = false;
    o.hash_executable = false;
    o.app_binary_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto journal = runtime_journal::Journal::start(dir.path(), "normal", o);
    // The figure is a difference of two loops, so one slow moment of a busy machine in either one
    // swings it: each loop runs three times, in turn with the others, and the medians are taken.
    std::vector<double> full_runs, mirror_runs, fields_runs;
    // The records go in batches that fit the journal's queue, each left to be written before the
    // next (untimed): a loop that outran the writer would time refused records, which are not
    // encoded.
    auto full_path_ms = [&] {
      double ms = 0;
      for (int i = 0; i < n;) {
        const int end = std::min(n, i + static_cast<int>(runtime_journal::kQueueCapacity - 64));
        const auto t0 = std::chrono::steady_clock::now();
        for (; i < end; ++i) journal->record_at_level("pipeline", "stage_end", mirror_fields(i), "info");
        ms += bench::ms_since(t0);
        if (!journal->flush_within(std::chrono::seconds(30))) bench::die("the journal did not write its records");
      }
      return ms;
    };
    for (int round = 0; round < 3; ++round) {
      full_runs.push_back(full_path_ms());
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) diagnostic_bridge::mirror_journal_record("info", "pipeline", "stage_end", mirror_fields(i));
      mirror_runs.push_back(bench::ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(mirror_fields(i));
      fields_runs.push_back(bench::ms_since(t0));
    }
    const double full_ms = percentile_of(full_runs, 0.5);
    const double mirror_ms = percentile_of(mirror_runs, 0.5);
    const double fields_ms = percentile_of(fields_runs, 0.5);
    // Building the fields is in all three loops; the record path alone is the full path less the
    // mirror, and the record path with the mirror is the full path less building the fields.
    const double journal_ms = std::max(full_ms - mirror_ms, 1e-3);
    state.counters["records"] = n;
    state.counters["queue_drops"] = journal->status()["queue_drops"].get<double>();
    state.counters["full_path_ms"] = full_ms;
    state.counters["mirror_only_ms"] = mirror_ms;
    state.counters["fields_only_ms"] = fields_ms;
    state.counters["journal_alone_ms"] = journal_ms;
    state.counters["ratio"] = (full_ms - fields_ms) / journal_ms;
    // The former figure, which also charged building the fields to the mirror.
    state.counters["ratio_with_fields"] = full_ms / journal_ms;
    state.counters["mirror_unpublished_ms"] = unpublished_ms;
    state.counters["target_ratio"] = 2.0;
  }
  diagnostic_bridge::application_sdk().shutdown(std::chrono::seconds(5));
}

}  // namespace

BENCHMARK(BM_TrackWithTheMainLoopBlocked)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalMirror)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
