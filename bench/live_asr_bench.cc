// The live recogniser's hot paths. The resampler turns a minute of 48 kHz audio into 16 kHz, against
// plain averaging of sample triples (what a filterless decimator costs) in the same run; the
// counter "x_real_time" is audio seconds per second of work (target at least 300). The push path
// hands 10 ms capture buffers to a session whose queue a consumer drains, against copying the same
// buffer; "p99_us" is the 99th percentile of one push (target below 100).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "recording/transcription/live_session.h"
#include "recording/whisper_live/resampler.h"

namespace {

using recording::transcription::LiveAudioQueue;

std::vector<float> minute_of_audio() {
  std::vector<float> v(48000 * 60);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.05));
  return v;
}

void BM_Resampler(benchmark::State& state) {
  const auto audio = minute_of_audio();
  for (auto _ : state) {
    recording::whisper_live::Resampler r(48000, 16000);
    size_t produced = 0;
    for (size_t at = 0; at < audio.size(); at += 4800)
      produced += r.process(std::span<const float>(audio).subspan(at, 4800), false).size();
    benchmark::DoNotOptimize(produced);
  }
  state.counters["x_real_time"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AverageTriplesBaseline(benchmark::State& state) {
  const auto audio = minute_of_audio();
  std::vector<float> out(audio.size() / 3);
  for (auto _ : state) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = (audio[3 * i] + audio[3 * i + 1] + audio[3 * i + 2]) / 3.0f;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_real_time"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

double percentile_us(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))] * 1e6;
}

void BM_PushLiveSamples(benchmark::State& state) {
  auto env = recording::transcription::default_live_environment(inference_queue::InferenceQueue::create());
  env.spawn_thread = [](std::function<void()>) { return std::thread([] {}); };
  recording::transcription::LiveStartOptions o;
  o.session_id = "bench";
  o.recording_path = "/nonexistent/recording.wav";
  auto session = recording::transcription::start_live_transcription(std::move(env), std::move(o));
  std::shared_ptr<LiveAudioQueue> queue = session->shared()->audio;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done.load()) (void)queue->pop(std::chrono::milliseconds(5));
  });
  const std::vector<float> buffer(480, 0.1f);  // 10 ms of capture
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    recording::transcription::push_live_samples(*session, buffer);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Capture runs in real time; the loop does not, so it lets the consumer catch up (untimed).
    if (queue->size() > 256)
      while (queue->size() > 16) std::this_thread::yield();
  }
  done.store(true);
  consumer.join();
  if (session->queue_failure()) state.SkipWithError(std::string(*session->queue_failure()).c_str());
  state.counters["p99_us"] = percentile_us(times, 0.99);
  state.counters["max_us"] = percentile_us(times, 1.0);
}

void BM_CopyBufferBaseline(benchmark::State& state) {
  const std::vector<float> buffer(480, 0.1f);
  std::vector<float> pending;
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pending.insert(pending.end(), buffer.begin(), buffer.end());
    if (pending.size() >= 4800) pending.clear();
    benchmark::DoNotOptimize(pending.data());
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p99_us"] = percentile_us(times, 0.99);
}

BENCHMARK(BM_Resampler)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AverageTriplesBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushLiveSamples)->Iterations(200000);
BENCHMARK(BM_CopyBufferBaseline)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
