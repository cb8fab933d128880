// The recorder service's two hot paths. The journal entry `append_event` as four threads call it
// at once with a typical line (target p99 < 10 µs, and it never waits for the disk), beside one
// plain compact dump of the same fields. And an idle heartbeat tick with no recorder connected
// (target < 1 ms of CPU), beside one uncontended try-lock of a mutex.
//
// Flags: RECORDER_SERVICE_BENCH_LINES (lines per producer, default 20000).
#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/json.h"
#include "external_recorder/diagnostics/journal.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/heartbeat.h"
#include "external_recorder/transport/recorder_link.h"

namespace {

using core::json::Value;
namespace rd = external_recorder::diagnostics;

// Sorts the caller's vector in place and needs at least one sample. The index is p times the size,
// cut to the last element: of 80,000 samples, 0.50 picks index 40,000, and 1.0 would land one past
// the end, so the cut turns it into the maximum.
double recorder_percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Only the generation changes from line to line, so the lines are nearly equal in size and their
// times can be compared.
Value wire_line(int i) {
  return Value{{"canceled", false},
               {"error", "Recorder response timed out; reconnect before retrying"},
               {"operation", "download"},
               {"operation_generation", i},
               {"owner_id", nullptr},
               {"retained", true},
               {"session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
}

// Counts only the processor time of the calling thread, so time spent blocked or in other threads
// is not in it. 2 s and 500 ns come back as 2,000,000,500.
double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

void BM_AppendEventFourProducers(benchmark::State& state) {
  const int per = bench::env_int("RECORDER_SERVICE_BENCH_LINES", 20000);
  for (auto _ : state) {
    bench::TempFolder dir("vesperlyn-recorder-journal-bench");
    rd::JournalSettings settings;
    settings.directory = dir.path() / "journal";
    settings.app_id = "bench";
    // Declared after the temporary folder, so it is destroyed first and its directory still exists
    // while it shuts down.
    rd::RecorderJournal journal(std::move(settings));
    // Each producer writes to its own vector, so recording a time needs no lock that would disturb
    // the calls being measured. The outer vector keeps its size while the threads run.
    std::vector<std::vector<double>> times(4);
    std::vector<std::thread> threads;
    // Holds the producers back until all four exist; otherwise the first could finish much of its
    // work without contention.
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Reserved before the first timed call, so storing the times causes no reallocation
        // between calls.
        times[t].reserve(static_cast<size_t>(per));
        for (int i = 0; i < per; ++i) {
          // The fields are built before the clock is read, so the sample holds the append alone.
          const Value fields = wire_line(i);
          const auto t0 = std::chrono::steady_clock::now();
          journal.append("operation_wire_result", fields);
          times[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    go.store(true);
    // The vectors may be read only after the joins, when no producer can still be adding to them.
    for (auto& th : threads) th.join();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::vector<double> base;
    base.reserve(static_cast<size_t>(per));
    // The baseline runs on this thread after the producers have ended, with the same fields and
    // the same clock readings around each call.
    for (int i = 0; i < per; ++i) {
      const Value fields = wire_line(i);
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(core::json::write_compact(fields));
      base.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double p99 = recorder_percentile(all, 0.99);
    state.counters["append_p50_us"] = recorder_percentile(all, 0.50);
    state.counters["append_p99_us"] = p99;
    state.counters["append_p999_us"] = recorder_percentile(all, 0.999);
    // A call this slow waited for something (a lock, the allocator, the scheduler).
    state.counters["append_over_100us"] =
        static_cast<double>(std::count_if(all.begin(), all.end(), [](double us) { return us > 100.0; }));
    state.counters["append_max_us"] = recorder_percentile(all, 1.0);
    state.counters["dump_p99_us"] = recorder_percentile(base, 0.99);
    state.counters["ratio_p99"] = p99 / recorder_percentile(base, 0.99);
    state.counters["target_p99_us"] = 10;
  }
}

void BM_IdleHeartbeatTick(benchmark::State& state) {
  auto service = external_recorder::RecorderService::create({});
  std::mutex gate;
  std::unique_ptr<external_recorder::transport::RecorderLink> slot;
  external_recorder::service::HeartbeatPorts ports;
  ports.link_gate = &gate;
  ports.link_slot = &slot;
  // The heartbeat gets pointers to the gate and the slot, so both are declared before it and
  // outlive it. The slot stays empty, which is the state with no recorder connected.
  external_recorder::service::Heartbeat heartbeat(service, core::real_clock(), std::move(ports));
  const int ticks = 10'000;
  for (auto _ : state) {
    // One reading spans all 10,000 ticks and is divided by their number, so the cost of reading
    // the clock hardly weighs on a single tick.
    const double t0 = thread_cpu_ns();
    for (int i = 0; i < ticks; ++i) heartbeat.tick();
    const double tick_ns = (thread_cpu_ns() - t0) / ticks;
    std::mutex plain;
    const double b0 = thread_cpu_ns();
    for (int i = 0; i < ticks; ++i) {
      // The standard lets try_lock fail even on a free mutex, so it is unlocked only when it was
      // taken.
      if (plain.try_lock()) plain.unlock();
    }
    // The floor of 1 ns keeps the ratio from dividing by almost nothing. A tick of 5,000 ns beside
    // a lock of 20 ns gives 250.
    const double lock_ns = std::max((thread_cpu_ns() - b0) / ticks, 1.0);
    state.counters["tick_cpu_us"] = tick_ns / 1000.0;
    state.counters["try_lock_ns"] = lock_ns;
    state.counters["ratio"] = tick_ns / lock_ns;
    state.counters["target_tick_cpu_us"] = 1000;
  }
}

}  // namespace

// One iteration is enough, as it already makes 80,000 appends at the default setting.
BENCHMARK(BM_AppendEventFourProducers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleHeartbeatTick)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
