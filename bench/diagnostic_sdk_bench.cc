// Diagnostic SDK: the p99 of Sdk::record on one producer and on 4 producer threads with a live
// writer, then on 4 with the writer held (the channel fills and every further record is refused and counted, never
// waited on), beside one compact dump of an event record of the same size.
//
// Flags: DIAGNOSTIC_SDK_BENCH_RECORDS (records per producer, default 20000).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "diagnostic_sdk/sdk.h"

namespace {

using diagnostic_sdk::EventInput;
using diagnostic_sdk::Json;

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

EventInput sample(int i) {
  return EventInput::make("info", "model_call", "finished")
      .outcome("succeeded")
      .fields(Json{{"elapsed_ms", i}, {"stage", "transcribe"}, {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
}

std::vector<double> run_producers(diagnostic_sdk::Sdk& sdk, int per, int producers) {
  std::vector<std::vector<double>> times(static_cast<size_t>(producers));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      times[t].reserve(static_cast<size_t>(per));
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per; ++i) {
        EventInput e = sample(i);
        const auto t0 = std::chrono::steady_clock::now();
        sdk.record(std::move(e));
        times[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void BM_Record(benchmark::State& state) {
  const int per = bench::env_int("DIAGNOSTIC_SDK_BENCH_RECORDS", 20000);
  for (auto _ : state) {
    bench::TempFolder dir("vesperlyn-sdk-bench");
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    diagnostic_sdk::SdkOptions o;
    o.root = dir.path() / "diagnostic-sdk";
    o.device = {"bench", "bench", "linux", "12", "x86_64"};
    o.build = {"1.0.0", "unavailable", "unavailable", "false", ""};
    o.writer_hook = [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
    };
    auto sdk = diagnostic_sdk::Sdk::open(std::move(o));
    bench::check(sdk, "open");
    auto live = run_producers(**sdk, per, 1);
    if (!(*sdk)->flush(std::chrono::seconds(60))) bench::die("flush");
    auto four = run_producers(**sdk, per, 4);
    if (!(*sdk)->flush(std::chrono::seconds(60))) bench::die("flush");
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    auto held = run_producers(**sdk, per, 4);
    const Json h = (*sdk)->health();
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
    (*sdk)->shutdown(std::chrono::seconds(60));

    std::vector<double> base;
    const Json rec = {{"action", "model_call"}, {"at", "2026-01-01T00:00:00.123Z"}, {"contract", 1},
                      {"fields", sample(1).field_values}, {"level", "info"}, {"outcome", "succeeded"},
                      {"seq", 1}, {"session_id", "20260101T000000Z-a1b2c3d4"}, {"stage", "finished"},
                      {"timezone", "UTC"}};
    for (int i = 0; i < per; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(rec.dump());
      base.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double dump_p99 = percentile(base, 0.99);
    state.counters["record_p50_us"] = percentile(live, 0.50);
    state.counters["record_p99_us"] = percentile(live, 0.99);
    state.counters["record_p99_4_threads_us"] = percentile(four, 0.99);
    state.counters["held_writer_p99_us"] = percentile(held, 0.99);
    state.counters["held_writer_max_us"] = *std::max_element(held.begin(), held.end());
    state.counters["dump_p99_us"] = dump_p99;
    state.counters["ratio_p99"] = percentile(live, 0.99) / dump_p99;
    state.counters["target_p99_us"] = 5;
    state.counters["queue_full"] = h["events_queue_full"].get<double>();
  }
}

}  // namespace

BENCHMARK(BM_Record)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
