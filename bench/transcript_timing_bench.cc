// Transcript timing on a two-hour memo (3,000 segments, 25,000 validated words, four speakers
// taking turns with some overlapped speech):
// - the timing validation view of the stored memo, warm (the media hashes cached), which checks
//   every stored span again and recomputes its attribution (target < 30 ms); the check is shared
//   out over the cores the process may use, so a run confined to one core (taskset) measures it
//   on one thread;
// - one word-to-speaker attribution pass over the same transcript (target < 150 ms).
// Both beside writing the memo as JSON text, the obvious baseline of reading it once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/digest.h"
#include "core/paths.h"
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/validation_view.h"
#include "transcript_timing/word_attribution.h"

namespace {

using core::json::Value;
using transcript_timing::SpeakerTurn;

constexpr int kSegments = 3000;
constexpr double kSegmentSeconds = 2.4;

struct Fixture {
  bench::TempFolder folder{"vesperlyn-timing-bench"};
  Value memo;
  transcript_timing::WordValidationOutcome outcome;
  std::vector<SpeakerTurn> turns;
  Value diarization;

  Fixture() {
    core::paths::set_app_data_dir_override(folder.path());
    const auto source = folder.path() / "source.m4a";
    std::ofstream(source) << "source";
    std::filesystem::create_directories(folder.path() / "uploads" / "memo");
    const auto normalized = folder.path() / "uploads" / "memo" / "normalized.wav";
    std::ofstream(normalized) << "normalized";
    const std::string hs = *core::sha256_file_hex(source), hn = *core::sha256_file_hex(normalized);
    memo = Value{{"id", "memo"},
                 {"source_path", source.string()},
                 {"audio_normalization", {{"normalized_sha256", hn}, {"source_media_sha256", hs}}},
                 {"provenance", {{"asr", {{"profile", "cloud"}, {"normalized_sha256", hn}, {"source_media_sha256", hs}}}}},
                 {"segments", Value::array()}};
    std::vector<Value> words;
    size_t total_words = 0;
    for (int i = 0; i < kSegments; ++i) {
      const int n = i < 1000 ? 9 : 8;
      const double start = i * kSegmentSeconds;
      std::string text;
      Value list = Value::array();
      for (int w = 0; w < n; ++w) {
        if (!text.empty()) text += ' ';
        const std::string token = fmt::format("word{}x{}", i, w);
        const double ws = start + 0.05 + w * (kSegmentSeconds - 0.1) / n;
        list.push_back(Value{{"word", token},
                             {"start_byte", text.size()},
                             {"end_byte", text.size() + token.size()},
                             {"start", ws},
                             {"end", ws + (kSegmentSeconds - 0.1) / n - 0.02}});
        text += token;
      }
      if (i % 2 == 1) text += '.';
      total_words += static_cast<size_t>(n);
      memo["segments"].push_back(Value{{"id", fmt::format("seg-{}", i)}, {"text", text}, {"start", start},
                                       {"end", start + kSegmentSeconds}});
      words.push_back(std::move(list));
    }
    if (total_words != 25000) bench::die("word count");
    // Four speakers, turns of about 30 s, every tenth change overlapping by 2 s.
    for (int k = 0; k * 30.0 < kSegments * kSegmentSeconds; ++k) {
      const double s = k * 30.0, e = s + 30.0 + (k % 10 == 0 ? 2.0 : 0.0);
      turns.push_back({s, e, fmt::format("SPEAKER_{:02}", k % 4)});
    }
    Value list = Value::array();
    for (const auto& t : turns) list.push_back(Value{{"speaker", t.speaker}, {"start", t.start}, {"end", t.end}});
    diarization = Value{{"turns", std::move(list)}, {"descriptor", {{"joint", false}}}};
    outcome = transcript_timing::validate_cloud_words(memo, hn, kSegments * kSegmentSeconds + 1);
    outcome.provenance["alignment"] = Value{{"provider", "cloud-asr-validated-words"}, {"version", "cloud-audio-v1"}};
    for (size_t i = 0; i < words.size(); ++i) outcome.entries[i] = {words[i], "validated", ""};
    auto r = transcript_timing::attribute_words_to_speakers(memo, outcome, turns, diarization);
    memo["segments"] = r.segments;
    memo["transcript_spans"] = r.spans;
    memo["provenance"]["transcript_timing"] = r.provenance;
    memo["provenance"]["speaker_diarization"] = diarization;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ValidationViewWarm(benchmark::State& state) {
  auto& f = fixture();
  Value probe = f.memo;
  transcript_timing::timing_validation_view(probe);  // warms the hash cache
  if (probe["transcript_spans_current"] != true) bench::die("spans are not current");
  const double dump_ms = bench::median_ms(5, [&] { benchmark::DoNotOptimize(f.memo.dump()); });
  // The view decorates the memo it is given: each run gets a fresh copy, made and released outside
  // the measured call.
  auto once = [&] {
    Value m = f.memo;
    auto t0 = std::chrono::steady_clock::now();
    transcript_timing::timing_validation_view(m);
    const double ms = bench::ms_since(t0);
    benchmark::DoNotOptimize(m);
    return ms;
  };
  for (auto _ : state) {
    state.PauseTiming();
    Value m = f.memo;
    state.ResumeTiming();
    transcript_timing::timing_validation_view(m);
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    { Value gone = std::move(m); }
    state.ResumeTiming();
  }
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(once());
  std::sort(times.begin(), times.end());
  const double ours = times[2];
  bench::report_ms(state, ours, "json_dump_ms", dump_ms, "ratio_to_dump", 30);
  state.counters["spans"] = static_cast<double>(f.memo["transcript_spans"].size());
  state.counters["memo_MB"] = static_cast<double>(f.memo.dump().size()) / 1e6;
}

// The caller hands its validation outcome over and keeps the result: the copy of the outcome
// made for each run and the release of the result are not part of the pass.
void BM_AttributionPass(benchmark::State& state) {
  auto& f = fixture();
  const double dump_ms = bench::median_ms(5, [&] { benchmark::DoNotOptimize(f.memo.dump()); });
  auto once = [&] {
    auto outcome = f.outcome;
    auto t0 = std::chrono::steady_clock::now();
    auto r = transcript_timing::attribute_words_to_speakers(f.memo, std::move(outcome), f.turns, f.diarization);
    const double ms = bench::ms_since(t0);
    benchmark::DoNotOptimize(r);
    return ms;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto outcome = f.outcome;
    state.ResumeTiming();
    auto r = transcript_timing::attribute_words_to_speakers(f.memo, std::move(outcome), f.turns, f.diarization);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    { auto gone = std::move(r); }
    state.ResumeTiming();
  }
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(once());
  std::sort(times.begin(), times.end());
  bench::report_ms(state, times[2], "json_dump_ms", dump_ms, "ratio_to_dump", 150);
}

BENCHMARK(BM_ValidationViewWarm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AttributionPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
