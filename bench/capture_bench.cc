// The audio callback path, from the capture library's delivery thread to the recording session's
// queue: one 10 ms buffer (480 stereo frames at 48 kHz) mixed down, handed to the program's source
// callback and queued, against a plain copy of the same buffer measured in the same run (the
// least any hand-off must do). Target: at most 20 µs a buffer, never blocking.
//
// Then two sources for one simulated hour (360,000 buffers each, pushed as fast as the path
// allows from two delivery threads while one consumer drains both queues): dropped buffers are
// counted and must be zero.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture_callbacks/capture_callbacks.h"
#include "recording/capture/capture_control.h"
#include "vesperlyn_capture_fake.h"

namespace {

namespace cap = recording::capture;

// One registered source of a session of its own, current and enabled.
struct BenchSource {
  explicit BenchSource(int slot) : sink(std::make_shared<cap::AudioQueue>(kQueueSize)) {
    shared->enabled = {true, true};
    entry = cap::register_source(slot, shared, sink);
    shared->current_handle[slot] = entry.handle;
  }
  ~BenchSource() { cap::unregister_source(entry); }
  static constexpr size_t kQueueSize = 256;
  std::shared_ptr<cap::CaptureShared> shared = std::make_shared<cap::CaptureShared>();
  cap::AudioSink sink;
  cap::SourceEntry entry;
};

// Failures queued since the last call.
int drain_failures() {
  int n = 0;
  while (!cap::take_pending_failure().empty()) ++n;
  return n;
}

constexpr int32_t kFrames = 480;
constexpr size_t kQueue = 256;  // 2.56 s of audio per source

std::vector<float> stereo_buffer() {
  std::vector<float> b(kFrames * 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return b;
}

void start(const char* device, int32_t kind, uint64_t handle) {
  char* err = ql_recording_source_start(device, kind, handle, recording::capture::on_source_audio,
                                        recording::capture::on_source_failure);
  if (err != nullptr) bench::die(std::string("source start: ") + err);
}

void BM_CallbackPathPer10msBuffer(benchmark::State& state) {
  ql_fake_reset();
  ql_fake_add_input("mic", "Microphone", 2, 48000, true);
  drain_failures();
  BenchSource source(0);
  start("mic", 0, source.entry.handle);
  const auto buffer = stereo_buffer();

  // Baseline: copying the buffer into a fresh vector.
  const double baseline_ms = bench::median_ms(5, [&] {
    for (int i = 0; i < 10'000; ++i) {
      std::vector<float> copy(buffer.begin(), buffer.end());
      benchmark::DoNotOptimize(copy.data());
    }
  });

  for (auto _ : state) {
    ql_fake_push("mic", buffer.data(), kFrames);
    auto block = source.sink->try_pop();
    benchmark::DoNotOptimize(block);
  }
  const double ours_ms = bench::median_ms(5, [&] {
    for (int i = 0; i < 10'000; ++i) {
      ql_fake_push("mic", buffer.data(), kFrames);
      auto block = source.sink->try_pop();
      benchmark::DoNotOptimize(block);
    }
  });
  ql_recording_source_stop(source.entry.handle);
  // Per buffer, in microseconds: 10,000 buffers took ours_ms milliseconds.
  state.counters["us_per_buffer"] = ours_ms / 10.0;
  state.counters["copy_us_per_buffer"] = baseline_ms / 10.0;
  state.counters["ratio"] = ours_ms / baseline_ms;
  state.counters["target_us"] = 20;
  state.counters["failures"] = drain_failures();
}

void BM_TwoSourcesOneSimulatedHour(benchmark::State& state) {
  constexpr int64_t kBuffers = 360'000;  // 3,600 s of 10 ms buffers
  for (auto _ : state) {
    ql_fake_reset();
    ql_fake_add_input("mic", "Microphone", 2, 48000, true);
    ql_fake_add_output("speakers", "Speakers", 2, 48000, true);
    drain_failures();
    BenchSource mic(0), sys(1);
    start("mic", 0, mic.entry.handle);
    start("speakers", 1, sys.entry.handle);
    const auto buffer = stereo_buffer();
    std::atomic<int> producers{2};
    std::atomic<int64_t> pushed{0};
    auto produce = [&](const char* device) {
      for (int64_t i = 0; i < kBuffers; ++i) {
        // The queue's room is the session's pace: a delivery thread never waits on it, but a
        // faster-than-real-time producer must not outrun the consumer by more than real audio would.
        while ((std::strcmp(device, "mic") == 0 ? mic : sys).sink->size() >= kQueue / 2) std::this_thread::yield();
        pushed += ql_fake_push(device, buffer.data(), kFrames);
      }
      producers--;
    };
    int64_t received = 0, samples = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread a(produce, "mic"), b(produce, "speakers");
    while (producers.load() > 0 || mic.sink->size() > 0 || sys.sink->size() > 0) {
      bool any = false;
      for (auto* s : {&mic, &sys}) {
        while (auto block = s->sink->try_pop()) {
          ++received;
          samples += static_cast<int64_t>(block->samples.size());
          any = true;
        }
      }
      if (!any) std::this_thread::yield();
    }
    a.join();
    b.join();
    const double ms = bench::ms_since(t0);
    ql_recording_source_stop(mic.entry.handle);
    ql_recording_source_stop(sys.entry.handle);
    state.counters["buffers"] = static_cast<double>(received);
    state.counters["dropped"] = static_cast<double>(pushed.load() - received);
    state.counters["lost"] = static_cast<double>(2 * kBuffers - received);
    state.counters["backpressure_reports"] = static_cast<double>(drain_failures());
    state.counters["simulated_hour_ms"] = ms;
    state.counters["realtime_factor"] = 3'600'000.0 / ms;
    benchmark::DoNotOptimize(samples);
  }
}

}  // namespace

BENCHMARK(BM_CallbackPathPer10msBuffer);
BENCHMARK(BM_TwoSourcesOneSimulatedHour)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
