// The assistant's parts outside the model:
// - the event stream of a streamed answer (target: at least 50 MB/s), beside a plain scan of the
//   same bytes for line feeds and nlohmann's parse of each event (the baseline of the work done);
// - ranking 4,096 cached items: cosine similarity over 1024-dimension vectors, the word ranking and
//   the fusion (target: under 1.5 s), beside the cosine loop alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ask_ai/retrieval_orderings.h"
#include "ask_ai_turn/event_stream.h"
#include "ask_ai_turn/retrieval.h"
#include "bench_support.h"

namespace {

using core::json::Value;

std::string stream_of(size_t events) {
  std::string s;
  for (size_t i = 0; i < events; ++i)
    s += fmt::format(
        "data: {{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,\"delta\":"
        "{{\"content\":\"word {} of the answer, with ü and \\\"quotes\\\" \"}}}}]}}\n\n",
        i);
  s += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  return s;
}

void BM_EventStream(benchmark::State& state) {
  static const std::string body = stream_of(20000);
  bench::loop_over_bytes(state, body.size(), [&] {
    ask_ai::EventStream s;
    for (size_t i = 0; i < body.size(); i += 4096)
      if (!s.feed(std::string_view(body).substr(i, 4096))) bench::die("stream refused");
    if (!s.finish() || !s.verdict()) bench::die("stream incomplete");
    return s.text().size();
  });
  const double ours = bench::median_ms(5, [&] {
    ask_ai::EventStream s;
    (void)s.feed(body);
    benchmark::DoNotOptimize(s.text());
  });
  const double baseline = bench::median_ms(5, [&] {
    size_t start = 0;
    size_t n = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) break;
      if (body.compare(start, 6, "data: ") == 0 && body.compare(start + 6, 6, "[DONE]") != 0)
        n += nlohmann::json::parse(body.begin() + static_cast<long>(start + 6), body.begin() + static_cast<long>(nl)).size();
      start = nl + 1;
    }
    benchmark::DoNotOptimize(n);
  });
  bench::report_ms(state, ours, "nlohmann_lines_ms", baseline, "ratio_vs_nlohmann_lines");
  state.counters["mb_per_s"] = static_cast<double>(body.size()) / 1e6 / (ours / 1000.0);
  state.counters["target_mb_per_s"] = 50;
}
BENCHMARK(BM_EventStream)->Unit(benchmark::kMillisecond);

void BM_RankCachedItems(benchmark::State& state) {
  const size_t n = 4096;
  std::vector<std::vector<double>> vectors(n, std::vector<double>(ask_ai::kEmbeddingDimensions));
  std::vector<Value> items;
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < ask_ai::kEmbeddingDimensions; ++d) vectors[i][d] = std::sin(static_cast<double>(i * 31 + d));
    items.push_back(Value{{"id", fmt::format("s{}", i + 1)},
                          {"text", fmt::format("passage {} about the budget review and the 预算会议 of week {}", i, i % 52)}});
  }
  std::vector<double> q(ask_ai::kEmbeddingDimensions);
  for (size_t d = 0; d < q.size(); ++d) q[d] = std::cos(static_cast<double>(d));
  for (auto _ : state) {
    const std::vector<std::vector<size_t>> rankings{ask_ai::rank_by_similarity(q, vectors),
                                                    ask_ai::lexical_ranking(items, "budget review 预算会议")};
    benchmark::DoNotOptimize(ask_ai::fuse_rankings(n, rankings));
  }
  const double ours = bench::median_ms(5, [&] {
    const std::vector<std::vector<size_t>> rankings{ask_ai::rank_by_similarity(q, vectors),
                                                    ask_ai::lexical_ranking(items, "budget review 预算会议")};
    benchmark::DoNotOptimize(ask_ai::fuse_rankings(n, rankings));
  });
  const double cosine_only = bench::median_ms(5, [&] { benchmark::DoNotOptimize(ask_ai::rank_by_similarity(q, vectors)); });
  bench::report_ms(state, ours, "cosine_only_ms", cosine_only, "ratio_vs_cosine_only", 1500);
}
BENCHMARK(BM_RankCachedItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
