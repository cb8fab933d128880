// The recorder's capture step, which every pass of the worker runs: 20 ms of two 48 kHz sources
// taken from the capture queue, resampled, mixed and written to "recording.wav" (target < 200 µs
// a step), against the plain mix of the same samples into 16-bit PCM measured in the same run.
//
// Then one simulated hour of two-source capture through the same step on a manual clock (at least
// 200x real time), with the process's resident memory before and after: it must stay flat.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <vector>

#include "bench_support.h"
#include "recorder_fixture_support.h"
#include "recording/memo_save.h"

namespace {

using core::json::Value;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Recording {
  Recording() {
    rectest::FakeCapture fake;
    if (!rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake)) bench::die("capture library");
    fake.reset();
    fake.add_input("mic", "Microphone", 1, 48000, true);
    fake.add_output("speakers", "Speakers", 1, 48000, true);
    recording::set_save_services({});
    rig = std::make_unique<rectest::Rig>(folder.path());
    rig->fake = fake;
    if (!rig->settle_devices()) bench::die("devices");
    bench::check(rig->worker->handle_action("start", Value::object()), "start");
  }
  ~Recording() {
    (void)rig->worker->handle_action("stop", Value::object());
    rig.reset();
  }
  // One 20 ms step of both sources.
  void step(const std::vector<float>& block) {
    rig->fake.push("mic", block.data(), int32_t(block.size()));
    rig->fake.push("speakers", block.data(), int32_t(block.size()));
    rig->clock.advance(std::chrono::milliseconds(20));
    if (auto failure = rig->worker->capture_tick()) bench::die(*failure);
  }

  bench::TempFolder folder{"vesperlyn-bench-recorder"};
  std::unique_ptr<rectest::Rig> rig;
};

std::vector<float> sine_block() {
  std::vector<float> block(960);
  for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(float(i) * 0.05f);
  return block;
}

void BM_CaptureTickTwoSources20ms(benchmark::State& state) {
  Recording rec;
  const auto block = sine_block();
  for (auto _ : state) rec.step(block);
  // Baseline: mixing the same two blocks into PCM, nothing else.
  std::vector<int16_t> out(960);
  const double baseline_ms = bench::median_ms(2001, [&] {
    for (size_t i = 0; i < 960; ++i) {
      const float m = std::clamp((block[i] + block[i]) * 0.5f, -1.0f, 1.0f);
      out[i] = int16_t(m * 32767.0f);
    }
    benchmark::DoNotOptimize(out.data());
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) rec.step(block);
  const double ours_us = bench::ms_since(t0);  // 1000 steps: ms total = us per step
  state.counters["us_per_step"] = ours_us;
  state.counters["mix_only_us"] = baseline_ms * 1000.0;
  state.counters["ratio"] = ours_us / (baseline_ms * 1000.0);
  state.counters["target_us"] = 200;
}

void BM_TwoSourcesOneSimulatedHour(benchmark::State& state) {
  for (auto _ : state) {
    Recording rec;
    const auto block = sine_block();
    for (int i = 0; i < 3000; ++i) rec.step(block);  // warm the buffers
    const double before = resident_mib();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 180'000; ++i) rec.step(block);
    const double ms = bench::ms_since(t0);
    const double after = resident_mib();
    state.counters["simulated_hour_ms"] = ms;
    state.counters["realtime_factor"] = 3'600'000.0 / ms;
    state.counters["rss_before_mib"] = before;
    state.counters["rss_growth_mib"] = after - before;
    state.counters["samples"] = double(rec.rig->worker->samples_written());
  }
}

}  // namespace

BENCHMARK(BM_CaptureTickTwoSources20ms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoSourcesOneSimulatedHour)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
