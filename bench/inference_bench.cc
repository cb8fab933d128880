// Local inference primitives: an uncontended enqueue plus turn on the inference queue against a
// plain mutex-and-deque round trip (target < 50 µs), and a time estimate that loads a history of
// about 256 KiB against reading and parsing the same file with nlohmann (target < 5 ms).
#include <benchmark/benchmark.h>

#include <deque>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/journal.h"
#include "inference_queue/inference_queue.h"
#include "transcription_eta/estimator.h"

namespace iq = inference_queue;
namespace te = transcription_eta;

namespace {

// The loop over state yields the library's own time for memo jobs. The counters come from the
// separate 10,000-pass loops, divided down to milliseconds per pass so that both sides are
// measured alike.
void BM_EnqueueAndTurn(benchmark::State& state) {
  auto q = iq::InferenceQueue::create();
  const double baseline_ms = bench::median_ms(5, [] {
    std::mutex mu;
    std::deque<std::shared_ptr<int>> d;
    for (int i = 0; i < 10'000; ++i) {
      std::lock_guard lock(mu);
      d.push_back(std::make_shared<int>(i));
      benchmark::DoNotOptimize(d.front());
      d.pop_front();
    }
  }) / 10'000;
  for (auto _ : state) {
    // Turn and ticket are destroyed, in that order, at the end of each pass. Holding them longer
    // would no longer measure an uncontended queue.
    iq::Ticket t = iq::enqueue(q, iq::MemoJob{"memo", "task", iq::Stage::Transcription});
    auto turn = t.wait_turn(nullptr, true, nullptr);
    benchmark::DoNotOptimize(turn);
  }
  const double ours_ms = bench::median_ms(5, [&] {
    for (int i = 0; i < 10'000; ++i) {
      iq::Ticket t = iq::enqueue(q, iq::Chat{});
      auto turn = t.wait_turn(nullptr, true, nullptr);
      benchmark::DoNotOptimize(turn);
    }
  }) / 10'000;
  // The target is in milliseconds like the other figures: 0.05 is 50 µs.
  bench::report_ms(state, ours_ms, "mutex_deque_ms", baseline_ms, "ratio", 0.05);
}

// A history of about 256 KiB: the eight kept profiles with twelve runs each, and many more
// profiles outside the order that normalisation drops.
std::string big_history() {
  // A one-run profile takes about 111 bytes, 70 for the key and punctuation and 41 for the run, so
  // 2,300 of them make about 255 KB. The extra runs of the first eight add under 4 KB.
  std::string profiles, order;
  for (int p = 0; p < 2300; ++p) {
    std::string samples;
    for (int s = 0; s < (p < 8 ? 12 : 1); ++s)
      samples += fmt::format("{}{{\"audio_seconds\":{}.5,\"elapsed_ms\":{}}}", s ? "," : "", 60 + s, 20'000 + s);
    profiles += fmt::format("{}\"{:064x}\":[{}]", p ? "," : "", p, samples);
    if (p < 8) order += fmt::format("{}\"{:064x}\"", p ? "," : "", p);
  }
  // fmt prints a doubled brace as one, so the end of the format is an opening brace, the profiles
  // and two closing braces.
  return fmt::format(
      R"({{"version":1,"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","profile_order":[{}],"profiles":{{{}}}}})",
      order, profiles);
}

void BM_LoadAndEstimate(benchmark::State& state) {
  runtime_journal::set_sink(nullptr);
  bench::TempFolder dir;
  const std::string text = big_history();
  // The estimate's result is not checked below, so an oversized history has to stop the run here,
  // before anything is timed.
  if (text.size() > te::kFileBound) bench::die(fmt::format("history too large: {}", text.size()));
  { std::ofstream(dir.path() / te::kHistoryName, std::ios::binary) << text; }
  const core::Result<std::filesystem::path> root(dir.path());
  const te::TranscriptionEtaProfile profile{"large-v3-turbo-q5_0", "whisper", "cpu"};
  const te::EtaTaskIds ids{"3b241101-e2bb-4255-8caf-4136c566a962", "6fa459ea-ee8a-4ca4-894e-db77e160355e",
                           "16fd2706-8baf-433b-82eb-8c7fada847da"};
  const double baseline_ms = bench::median_ms(9, [&] {
    std::ifstream in(dir.path() / te::kHistoryName, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(nlohmann::json::parse(s));
  });
  for (auto _ : state) benchmark::DoNotOptimize(te::estimate(root, profile, ids, 600));
  // The reported figure is this median of nine calls; the loop above feeds only the library's own
  // timing.
  const double ours_ms = bench::median_ms(9, [&] { benchmark::DoNotOptimize(te::estimate(root, profile, ids, 600)); });
  state.counters["history_bytes"] = static_cast<double>(text.size());
  bench::report_ms(state, ours_ms, "read_parse_ms", baseline_ms, "ratio", 5);
}

}  // namespace

// No unit is set, so the library prints this one in nanoseconds, while its counters are in
// milliseconds.
BENCHMARK(BM_EnqueueAndTurn);
BENCHMARK(BM_LoadAndEstimate)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
