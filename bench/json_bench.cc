// The strict reader and the compact writer on transcript-shaped documents: the 2.4 MB one of 10,000
// segments and a 25 MB one of 100,000. Each figure beside its baseline in the same run:
// - parse against simdjson's DOM parse of the same text (target: ratio_vs_simdjson <= 2), and
//   beside nlohmann's parse;
// - the pull reader alone (the reference the parser falls back to) against the same baseline;
// - write_compact against nlohmann's dump of the same tree (target: ratio_vs_dump <= 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "bench_support.h"
#include "core/json.h"
#include "core/json_reference.h"

namespace {

std::string document_of(int segments) {
  std::string s = R"({"session_id":"s","model":"base","segments":[)";
  for (int i = 0; i < segments; ++i) {
    if (i) s += ',';
    s += fmt::format(
        R"({{"id":{},"start":{}.25,"end":{}.75,"text":"segment number {} with some words in it, and \"quotes\" ü","finalized":true,"speaker":"SPEAKER_0{}","tokens":[{{"text":"a","start":{}.3,"end":{}.4}},{{"text":"b","start":{}.5,"end":{}.6}}]}})",
        i, i, i, i, i % 4, i, i, i, i);
  }
  s += "]}";
  return s;
}

const std::string& document(int64_t segments) {
  static const std::string memo = document_of(10000);
  static const std::string large = document_of(100000);
  return segments == 10000 ? memo : large;
}

int runs_for(int64_t segments) { return segments == 10000 ? 15 : 5; }

double simdjson_ms(const std::string& doc, int runs) {
  simdjson::dom::parser parser;
  return bench::median_ms(runs, [&] {
    simdjson::dom::element root;
    if (parser.parse(doc).get(root) != simdjson::SUCCESS) bench::die("simdjson refused the document");
    benchmark::DoNotOptimize(root);
  });
}

void BM_StrictParse(benchmark::State& state) {
  const auto& doc = document(state.range(0));
  bench::loop_over_bytes(state, doc.size(), [&] { return core::json::parse(doc); });
  const int runs = runs_for(state.range(0));
  const double ours = bench::median_ms(runs, [&] { benchmark::DoNotOptimize(core::json::parse(doc)); });
  const double nlohmann = bench::median_ms(runs, [&] { benchmark::DoNotOptimize(nlohmann::json::parse(doc)); });
  bench::report_ms(state, ours, "simdjson_dom_ms", simdjson_ms(doc, runs), "ratio_vs_simdjson");
  state.counters["nlohmann_ms"] = nlohmann;
  state.counters["mb"] = static_cast<double>(doc.size()) / 1e6;
  // The part of ours that only releases the tree (every run of ours includes it).
  std::vector<double> frees;
  for (int i = 0; i < runs; ++i) {
    auto tree = std::make_unique<core::json::Value>(*core::json::parse(doc));
    auto t0 = std::chrono::steady_clock::now();
    tree.reset();
    frees.push_back(bench::ms_since(t0));
  }
  std::sort(frees.begin(), frees.end());
  state.counters["tree_free_ms"] = frees[frees.size() / 2];
}

void BM_ReferenceParse(benchmark::State& state) {
  const auto& doc = document(state.range(0));
  bench::loop_over_bytes(state, doc.size(), [&] { return core::json::reference_parse(doc); });
  const int runs = runs_for(state.range(0));
  const double ours = bench::median_ms(runs, [&] { benchmark::DoNotOptimize(core::json::reference_parse(doc)); });
  bench::report_ms(state, ours, "simdjson_dom_ms", simdjson_ms(doc, runs), "ratio_vs_simdjson");
}

void BM_WriteCompact(benchmark::State& state) {
  const auto& doc = document(state.range(0));
  const auto v = *core::json::parse(doc);
  const std::string written = core::json::write_compact(v);
  if (core::json::write_compact(*core::json::parse(written)) != written) bench::die("the written text does not read back");
  bench::loop_over_bytes(state, doc.size(), [&] { return core::json::write_compact(v); });
  const int runs = runs_for(state.range(0));
  const double ours = bench::median_ms(runs, [&] { benchmark::DoNotOptimize(core::json::write_compact(v)); });
  const auto theirs = nlohmann::json::parse(doc);
  const double dump = bench::median_ms(runs, [&] { benchmark::DoNotOptimize(theirs.dump()); });
  bench::report_ms(state, ours, "nlohmann_dump_ms", dump, "ratio_vs_dump");
}

BENCHMARK(BM_StrictParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
