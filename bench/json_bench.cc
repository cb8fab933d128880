// Strict reader and writers against plain nlohmann parse/dump over a transcript-sized document
// of 10,000 segments. The ratio to watch: strict parse time / nlohmann parse time (target <= 1.5).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/json.h"

namespace {

const std::string& document() {
  static const std::string doc = [] {
    std::string s = R"({"session_id":"s","model":"base","segments":[)";
    for (int i = 0; i < 10000; ++i) {
      if (i) s += ',';
      s += fmt::format(
          R"({{"id":{},"start":{}.25,"end":{}.75,"text":"segment number {} with some words in it, and \"quotes\" ü","finalized":true,"speaker":"SPEAKER_0{}","tokens":[{{"text":"a","start":{}.3,"end":{}.4}},{{"text":"b","start":{}.5,"end":{}.6}}]}})",
          i, i, i, i, i % 4, i, i, i, i);
    }
    s += "]}";
    return s;
  }();
  return doc;
}

void BM_StrictParse(benchmark::State& state) {
  const auto& doc = document();
  bench::loop_over_bytes(state, doc.size(), [&] { return core::json::parse(doc); });
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& doc = document();
  bench::loop_over_bytes(state, doc.size(), [&] { return nlohmann::json::parse(doc); });
}

void BM_WriteCompact(benchmark::State& state) {
  const auto v = *core::json::parse(document());
  bench::loop_over_bytes(state, document().size(), [&] { return core::json::write_compact(v); });
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto v = nlohmann::json::parse(document());
  bench::loop_over_bytes(state, document().size(), [&] { return v.dump(); });
}

BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
