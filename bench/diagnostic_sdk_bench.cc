// Diagnostic SDK: the p99 of Sdk::record on one producer and on 4 producer threads with a live
// writer, then on 4 with the writer held (the channel fills and every further record is refused and counted, never
// waited on), beside one compact dump of an event record of the same size.
//
// Flags: DIAGNOSTIC_SDK_BENCH_RECORDS (records per producer, default 20000).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "core/fs.h"
#include "core/zip_writer.h"
#include "diagnostic_sdk/sdk.h"

namespace {

using diagnostic_sdk::EventInput;
using diagnostic_sdk::Json;

// Sorts the caller's vector in place and reads the element at rank p * size, capped at the last:
// of 20000 samples, p = 0.99 picks index 19800 and p = 0.50 index 10000. There must be at least
// one sample, because size() - 1 wraps on an empty vector.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

EventInput sample(int i) {
  return EventInput::make("info", "model_call", "finished")
      .outcome("succeeded")
      .fields(Json{{"elapsed_ms", i}, {"stage", "transcribe"}, {"task_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
}

// Times each record call on its own and returns the microseconds of all producers, grouped by
// thread. The outcome of record is not looked at, so a refused event adds a sample like an
// accepted one.
std::vector<double> run_producers(diagnostic_sdk::Sdk& sdk, int per, int producers) {
  // One slot per thread, sized before any thread starts: each producer writes only its own vector,
  // so the samples need no lock, and the joins below make them readable here.
  std::vector<std::vector<double>> times(static_cast<size_t>(producers));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      times[t].reserve(static_cast<size_t>(per));
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per; ++i) {
        // Built before the clock starts, so the cost of making the event stays out of the sample.
        EventInput e = sample(i);
        const auto t0 = std::chrono::steady_clock::now();
        sdk.record(std::move(e));
        times[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  // Releases the producers together once all are created; otherwise the first could be well
  // through its records before the last one starts.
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
    // mu, cv and hold are declared before sdk and so destroyed after it: the hook refers to them
    // for as long as the SDK exists.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    diagnostic_sdk::SdkOptions o;
    o.root = dir.path() / "diagnostic-sdk";
    o.device = {"bench", "bench", "linux", "12", "x86_64"};
    o.build = {"1.0.0", "unavailable", "unavailable", "false", ""};
    // Returns at once while hold is false. Once hold is true, the thread that calls the hook parks
    // here until hold is cleared and cv is notified.
    o.writer_hook = [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
    };
    auto sdk = diagnostic_sdk::Sdk::open(std::move(o));
    bench::check(sdk, "open");
    auto live = run_producers(**sdk, per, 1);
    // Flushed between the loads, so the four producers do not start on a backlog left by the
    // single one.
    if (!(*sdk)->flush(std::chrono::seconds(60))) bench::die("flush");
    const double live_full = (*sdk)->health()["events_queue_full"].get<double>();
    auto four = run_producers(**sdk, per, 4);
    if (!(*sdk)->flush(std::chrono::seconds(60))) bench::die("flush");
    // Records refused while the writer runs: a flood beyond what one writer keeps up with.
    const double four_full = (*sdk)->health()["events_queue_full"].get<double>() - live_full;
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    auto held = run_producers(**sdk, per, 4);
    const Json h = (*sdk)->health();
    {
      // Cleared under mu so the change cannot slip in between the hook's check and its sleep, and
      // before shutdown, which would otherwise meet a writer still parked in the hook.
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
    // As many dumps as one producer makes records, so both p99 values are cut at the same rank.
    // The record is built outside the loop and only dump is timed.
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
    // Covers all three loads, not the held one alone: subtract live_queue_full and
    // live_4_threads_queue_full to get the refusals with the writer held.
    state.counters["queue_full"] = h["events_queue_full"].get<double>();
    state.counters["live_queue_full"] = live_full;
    state.counters["live_4_threads_queue_full"] = four_full;
  }
}

// A diagnostics ZIP of 100 MB (20 MB of JSON entries deflated, 80 MB of media stored) written by
// our ZIP writer, beside `zip -r` of the same files (media stored there too) in the same run.
void BM_DiagnosticsZip100MB(benchmark::State& state) {
  bench::TempFolder dir("vesperlyn-zip-bench");
  const auto src = dir.path() / "src";
  std::filesystem::create_directories(src / "entries");
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  for (int i = 0; i < 200; ++i) {
    Json record = Json::object();
    for (int k = 0; k < 800; ++k) record[fmt::format("k{}", k)] = fmt::format("value-{}-{}", i, rng() % 100000);
    std::string text = record.dump(2);
    // Appends compact copies until the text reaches 100000 bytes, then cuts it to exactly that, so
    // 200 files make the 20 MB. The cut can fall inside a record; the files are only packed here,
    // not parsed.
    while (text.size() < 100'000) {
      text.push_back('\n');
      text += record.dump();
    }
    text.resize(100'000);
    const auto path = src / "entries" / fmt::format("{}.json", i);
    std::ofstream(path) << text;
    files.emplace_back(fmt::format("entries/{}.json", i), path);
  }
  for (int i = 0; i < 4; ++i) {
    std::string media(20'000'000, '\0');
    for (auto& c : media) c = static_cast<char>(rng());
    const auto path = src / fmt::format("media-{}.wav", i);
    std::ofstream(path, std::ios::binary) << media;
    files.emplace_back(fmt::format("media/source-{}.wav", i + 1), path);
  }
  for (auto _ : state) {
    const auto out = dir.path() / "ours.zip";
    std::filesystem::remove(out);
    const auto t0 = std::chrono::steady_clock::now();
    // fd keeps ownership and the writer gets only the raw descriptor, so fd has to outlive zip and
    // is still open for the fdatasync after finish.
    core::fs::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    auto zip = core::ZipWriter::over_fd(fd.get());
    bench::check(zip, "zip");
    for (const auto& [name, path] : files)
      bench::check(zip->add_file(name, path, name.ends_with(".wav") ? core::ZipWriter::Method::Store
                                                                   : core::ZipWriter::Method::Deflate),
                   "add");
    bench::check(zip->finish(), "finish");
    ::fdatasync(fd.get());
    const double ours = bench::ms_since(t0);
    // Placed outside src so that zip does not pack its own output. An archive left there is
    // removed first, because zip would update it instead of starting afresh.
    const auto baseline_zip = dir.path() / "baseline.zip";
    std::filesystem::remove(baseline_zip);
    const auto t1 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the parent. A failed chdir or exec ends in 127, which the status check below
    // turns into a stop.
    if (pid == 0) {
      if (::chdir(src.c_str()) != 0) ::_exit(127);
      ::execl("/usr/bin/zip", "zip", "-r", "-q", "-n", ".wav", baseline_zip.c_str(), ".", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double base = bench::ms_since(t1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("zip -r failed (is zip installed?)");
    state.counters["ours_ms"] = ours;
    state.counters["zip_r_ms"] = base;
    state.counters["ratio"] = ours / base;
    state.counters["target_ms"] = 3000;
    state.counters["zip_bytes"] = static_cast<double>(std::filesystem::file_size(out));
  }
}

}  // namespace

BENCHMARK(BM_DiagnosticsZip100MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Record)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
