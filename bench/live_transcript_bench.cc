// Reading and writing live-transcript.json (10,000 segments with tokens) through the transcript
// record, against plain nlohmann parse and pretty dump of the same text in the same run. The
// ratios printed at the end (record time / nlohmann time) are the figures to watch.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "live_transcription/transcript.h"

namespace lt = live_transcription;

namespace {

const std::string& document() {
  static const std::string doc = [] {
    lt::Transcript t;
    t.session_id = "0b6f5c1e-8a4d-4c3e-9f2a-1d2e3f4a5b6c";
    t.model = "large-v3-turbo";
    t.status = "running";
    t.processed_seconds = 30'000.5;
    t.revision = 10'000;
    t.language = "en";
    t.segments.reserve(10'000);
    for (uint64_t i = 0; i < 10'000; ++i) {
      const double s = static_cast<double>(i) * 3;
      lt::Segment seg{.id = i, .start = s + 0.25, .end = s + 2.75,
                      .text = fmt::format("segment number {} with some words in it, and \"quotes\" \u00fc", i),
                      .finalized = i + 1 < 10'000};
      for (int k = 0; k < 4; ++k)
        seg.tokens.push_back({.text = fmt::format("w{}", k), .start = s + 0.5 * k, .end = s + 0.5 * k + 0.4});
      if (i % 10 == 0) seg.paragraphs.push_back({.start = seg.start, .end = seg.end, .text = seg.text});
      t.segments.push_back(std::move(seg));
    }
    return t.to_pretty_json();
  }();
  return doc;
}

void BM_ReadTranscriptRecord(benchmark::State& state) {
  const auto& doc = document();
  bench::loop_over_bytes(state, doc.size(), [&] {
    auto t = lt::Transcript::from_json(doc);
    if (!t) state.SkipWithError(t.error().message.c_str());
    return t;
  });
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& doc = document();
  bench::loop_over_bytes(state, doc.size(), [&] { return nlohmann::json::parse(doc); });
}

void BM_WriteTranscriptRecord(benchmark::State& state) {
  const auto t = *lt::Transcript::from_json(document());
  bench::loop_over_bytes(state, document().size(), [&] { return t.to_pretty_json(); });
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto v = nlohmann::ordered_json::parse(document());
  bench::loop_over_bytes(state, document().size(), [&] { return v.dump(2); });
}

// The writer alone on the record's already built tree: splits the write time into building the
// ordered tree from the field table and formatting it.
void BM_PrettyWriterOnTree(benchmark::State& state) {
  const auto tree = core::json::to_ordered_value(*lt::Transcript::from_json(document()));
  bench::loop_over_bytes(state, document().size(), [&] { return core::json::write_pretty(tree); });
}

BENCHMARK(BM_ReadTranscriptRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTranscriptRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrettyWriterOnTree)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each record benchmark's time over its baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("read", "BM_ReadTranscriptRecord", "BM_NlohmannParse");
    ratio("write", "BM_WriteTranscriptRecord", "BM_NlohmannDump");
    ratio("formatting only", "BM_PrettyWriterOnTree", "BM_NlohmannDump");
  }

 private:
  void ratio(const char* what, const std::string& record, const std::string& baseline) {
    auto r = times_.find(record), b = times_.find(baseline);
    if (r == times_.end() || b == times_.end() || b->second <= 0) return;
    fmt::print("{} ratio (record / nlohmann): {:.2f}  ({:.1f} ms vs {:.1f} ms, {} bytes)\n", what,
               r->second / b->second, r->second, b->second, document().size());
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
