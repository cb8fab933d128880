// The summary engine's figures outside model time: reading a 10 MB completion stream, chunk
// planning of a three-hour transcript (about 5,000 turns) with the tokenizer requests it makes,
// and the output recovery of 1 MB of broken answers. Each reports its baseline measured in the
// same run (plain JSON parsing of the same payloads, one pass over the joined transcript).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "summary_generation/chunk_planning.h"
#include "summary_generation/output_recovery.h"
#include "summary_generation/sse_stream.h"

namespace {

std::string event_stream(size_t bytes) {
  std::string out;
  const std::string chunk =
      R"(data: {"choices":[{"delta":{"content":"The team agreed to ship the beta next week, 预算三万元. "},"index":0}],)"
      R"("created":1735000000,"id":"chatcmpl-1","model":"local","object":"chat.completion.chunk"})"
      "\n\n";
  while (out.size() < bytes) out += chunk;
  out += "data: [DONE]\n\n";
  return out;
}

void BM_SseParse_10MB(benchmark::State& state) {
  const std::string stream = event_stream(10u << 20);
  // Baseline: the JSON parse of every payload alone.
  const double baseline = bench::median_ms(3, [&] {
    size_t pos = 0;
    while ((pos = stream.find("data: {", pos)) != std::string::npos) {
      size_t end = stream.find('\n', pos);
      auto v = core::json::parse(std::string_view(stream).substr(pos + 6, end - pos - 6));
      benchmark::DoNotOptimize(v);
      pos = end;
    }
  });
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    summary_generation::SseStream sse(true);
    for (size_t at = 0; at < stream.size(); at += 8192) sse.feed(std::string_view(stream).substr(at, 8192));
    sse.finish();
    total += bench::ms_since(t0);
    benchmark::DoNotOptimize(sse.answer().size());
  }
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_json_parse_ms", baseline,
                   "ratio_vs_json_parse", 200);
}
BENCHMARK(BM_SseParse_10MB)->Unit(benchmark::kMillisecond);

// Four bytes a token, in process: the planner's own work and its request count.
class ByteCounter final : public summary_generation::TokenCounter {
 public:
  std::optional<uint64_t> count(std::string_view text) override {
    ++requests;
    return (text.size() + 3) / 4;
  }
  uint64_t requests = 0;
};

void BM_ChunkPlanning_ThreeHours(benchmark::State& state) {
  summary_generation::TurnSet turns;
  for (uint64_t i = 1; i <= 5000; ++i) {
    turns.lines.push_back(summary_generation::format_turn_line(
        i, i % 2 ? "Alice" : "Bob", "We talked about the launch plan, the budget of 30k and who sends the deck by Friday."));
    turns.turn_map[i] = {i};
  }
  const std::string fixed(6000, 'x');
  const std::atomic<int> clear{0};
  const double baseline = bench::median_ms(3, [&] {
    std::string whole;
    for (const auto& l : turns.lines) whole += l;
    ByteCounter c;
    benchmark::DoNotOptimize(c.count(whole));
  });
  double total = 0;
  uint64_t requests = 0, parts = 0;
  for (auto _ : state) {
    ByteCounter counter;
    auto t0 = std::chrono::steady_clock::now();
    auto plan = summary_generation::plan_chunks(counter, fixed, "x", core::json::Value::object(), turns, clear, 16384, nullptr);
    total += bench::ms_since(t0);
    if (!plan) state.SkipWithError("planning failed");
    requests = counter.requests;
    parts = plan ? plan->parts.size() : 0;
  }
  state.counters["tokenizer_requests"] = static_cast<double>(requests);
  state.counters["request_bound"] = static_cast<double>(parts * (13 + 2) + 3);
  state.counters["parts"] = static_cast<double>(parts);
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_one_pass_ms", baseline,
                   "ratio_vs_one_pass", 2000);
}
BENCHMARK(BM_ChunkPlanning_ThreeHours)->Unit(benchmark::kMillisecond);

void BM_OutputRecovery_1MBBroken(benchmark::State& state) {
  std::string points = R"({"title":"T","sections":[{"heading":"H","points":[)";
  while (points.size() < (1u << 20)) points += R"({"topic":"t","text":"a point about the budget","lines":[1,2]},)";
  const std::string nested(1u << 20, '[');
  const double baseline = bench::median_ms(3, [&] {
    auto v = core::json::parse(points + "{}]}]}");
    benchmark::DoNotOptimize(v);
  });
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = summary_generation::parse_structured_answer(points, "length", false);
    auto b = summary_generation::parse_structured_answer(nested, "length", true);
    total += bench::ms_since(t0);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  bench::report_ms(state, total / static_cast<double>(state.iterations()), "baseline_json_parse_ms", baseline,
                   "ratio_vs_json_parse");
}
BENCHMARK(BM_OutputRecovery_1MBBroken)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
