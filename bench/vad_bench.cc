// Voice-activity scan of ten minutes of 16 kHz audio (speech, pauses, noise) on one thread with
// our ONNX runner: target at least 80x real time. The baseline is ONNX Runtime scanning the same
// audio frame by frame through the tests' Node script (onnxruntime-node, one intra-op thread).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "local_vad/local_vad.h"
#include "oracle_support.h"
#include "vad_audio_support.h"

namespace {

constexpr size_t kTenMinutes = 16000 * 600;

const std::vector<float>& ten_minutes() {
  static const std::vector<float> audio = [] {
    const auto& passage = vad_test::speech_passage();
    if (passage.size() < 16000) bench::die("no speech could be made (espeak-ng, ffmpeg)");
    std::vector<float> out;
    out.reserve(kTenMinutes);
    uint32_t seed = 1;
    while (out.size() < kTenMinutes) {
      out.insert(out.end(), passage.begin(), passage.end());
      const auto noise = vad_test::white_noise(16000 * 2, 0.05F, seed++);
      out.insert(out.end(), noise.begin(), noise.end());
      out.insert(out.end(), 16000 * 3, 0.0F);
    }
    out.resize(kTenMinutes);
    return out;
  }();
  return audio;
}

void BM_VadScanTenMinutes(benchmark::State& state) {
  const auto& audio = ten_minutes();
  for (auto _ : state) {
    auto probs = local_vad::probabilities(audio);
    bench::check(probs, "scan");
    benchmark::DoNotOptimize(probs);
  }
  const double ours_ms = bench::median_ms(3, [&] { benchmark::DoNotOptimize(local_vad::probabilities(audio)); });
  state.counters["realtime_x"] = 600000.0 / ours_ms;
  state.counters["target_realtime_x"] = 80;
  std::string why;
  if (!vad_test::oracle_modules(&why)) {
    state.counters["ours_ms"] = ours_ms;
    state.SetLabel("no ONNX Runtime baseline: " + why);
    return;
  }
  auto reference = vad_test::oracle_scan_seconds({audio});
  bench::check(reference, "ONNX Runtime scan");
  bench::report_ms(state, ours_ms, "onnxruntime_ms", *reference * 1000.0, "ratio");
}
BENCHMARK(BM_VadScanTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
