// The bookkeeping of a memory extraction outside model time, for 1,000 facts: each model reply
// checked and turned into cited facts against its passage (125 replies of 8 facts over passages of
// 24 transcript lines), duplicates and forgotten facts removed, the review input written, a
// contradiction reply of 20 pairs applied, and the finished document written as the store keeps
// it. Target: under 200 ms. Baseline: nlohmann's parse and dump of the same replies and document.
// MEMORY_BENCH_FACTS shrinks the run.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/json.h"
#include "memory/extraction.h"
#include "memory/sources.h"

namespace {

using core::json::Value;

struct Workload {
  std::vector<Value> memos;                // one per reply, with its segments
  std::vector<std::vector<Value>> passages;
  std::vector<Value> replies;
  std::vector<Value> entries;
  Value forgotten = Value::array();
  Value conflicts;
  std::string reply_text;
};

Workload make_workload(int facts) {
  Workload w;
  const int replies = std::max(1, facts / 8);
  for (int r = 0; r < replies; ++r) {
    const std::string memo_id = fmt::format("memo-{}", r);
    Value segments = Value::array();
    std::vector<Value> passage;
    for (int s = 0; s < 24; ++s) {
      segments.push_back(Value{{"id", s}, {"start", s * 2.5}, {"speaker", "A"},
                               {"text", fmt::format("Line {} of recording {} about the budget and the launch plan", s, r)}});
      passage.push_back(Value{{"confirmed_person_id", nullptr}, {"id", s}, {"speaker", "A"}, {"text", segments.back()["text"]}});
    }
    w.memos.push_back(Value{{"id", memo_id}, {"title", "Weekly sync " + std::to_string(r)}, {"segments", std::move(segments)}});
    w.passages.push_back(std::move(passage));
    w.entries.push_back(Value{{"memo_id", memo_id}, {"date", "2024-05-01"}});
    Value items = Value::array();
    for (int f = 0; f < 8; ++f)
      items.push_back(Value{{"category", f % 2 ? "decision" : "fact"},
                            {"segment_ids", Value::array({f * 3 % 24, (f * 3 + 1) % 24})},
                            {"text", fmt::format("  The team agreed on item {} of recording {} for the next quarter. ", f, r)}});
    w.replies.push_back(Value{{"facts", std::move(items)}});
  }
  Value pairs = Value::array();
  for (int i = 0; i < 20; ++i) pairs.push_back(Value{{"a", i}, {"b", i + 20}, {"reason", "Two different budget figures"}});
  w.conflicts = Value{{"conflicts", std::move(pairs)}};
  for (const Value& reply : w.replies) w.reply_text += core::json::write_compact(reply);
  return w;
}

memory::MergeEvidence bench_evidence() {
  memory::MergeEvidence e;
  e.evidence_key = [](const Value& memo, const Value& segment) {
    return core::json::member_text(memo, "id") + ":" + core::json::write_compact(core::json::member(segment, "id"));
  };
  e.attribute = [](const std::vector<Value>&) { return memory::Attribution{}; };
  return e;
}

size_t run_bookkeeping(const Workload& w, const memory::MergeEvidence& evidence) {
  std::vector<Value> facts;
  for (size_t r = 0; r < w.replies.size(); ++r) {
    auto built = memory::facts_from_reply(w.replies[r], w.passages[r], w.entries[r], w.memos[r], evidence,
                                          "2024-05-01T10:00:00+00:00");
    if (!built) bench::die(built.error().message);
    for (Value& fact : *built) facts.push_back(std::move(fact));
  }
  facts = memory::remove_duplicate_facts(std::move(facts), w.forgotten);
  const std::string input = memory::review_input(facts);
  benchmark::DoNotOptimize(input);
  if (auto applied = memory::apply_conflict_reply(w.conflicts, facts); !applied) bench::die(applied.error().message);
  const std::string stored = core::json::write_compact(Value{{"facts", Value(facts)}, {"status", "ready"}});
  return stored.size() + facts.size();
}

void BM_ExtractionBookkeeping(benchmark::State& state) {
  const Workload w = make_workload(bench::env_int("MEMORY_BENCH_FACTS", 1000));
  const memory::MergeEvidence evidence = bench_evidence();
  for (auto _ : state) benchmark::DoNotOptimize(run_bookkeeping(w, evidence));
  const double ours = bench::median_ms(9, [&] { benchmark::DoNotOptimize(run_bookkeeping(w, evidence)); });
  const std::string document = [&] {
    std::vector<Value> facts;
    for (size_t r = 0; r < w.replies.size(); ++r) {
      auto built = memory::facts_from_reply(w.replies[r], w.passages[r], w.entries[r], w.memos[r], evidence, "t");
      if (!built) bench::die(built.error().message);
      for (Value& f : *built) facts.push_back(std::move(f));
    }
    return core::json::write_compact(Value{{"facts", Value(facts)}});
  }();
  const double baseline = bench::median_ms(9, [&] {
    for (const Value& reply : w.replies) benchmark::DoNotOptimize(nlohmann::json::parse(core::json::write_compact(reply)).dump());
    benchmark::DoNotOptimize(nlohmann::json::parse(document).dump());
  });
  bench::report_ms(state, ours, "json_roundtrip_ms", baseline, "ratio_vs_json_roundtrip", 200);
  state.counters["facts"] = static_cast<double>(w.replies.size() * 8);
}

}  // namespace

BENCHMARK(BM_ExtractionBookkeeping)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
