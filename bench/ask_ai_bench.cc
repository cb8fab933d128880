// The assistant's parts outside the model:
// - the event stream of a streamed answer (target: at least 50 MB/s), beside a plain scan of the
//   same bytes for line feeds and nlohmann's parse of each event (the baseline of the work done);
// - ranking 4,096 cached items: cosine similarity over 1024-dimension vectors, the word ranking and
//   the fusion (target: under 1.5 s), beside the cosine loop alone;
// - a turn's own work around the model calls with 1,000 items: materials from the listed
//   recordings, selection, the answer payload and its text, and the citation check of an answer
//   (target: under 500 ms), beside copying the listed recordings (the least any turn does with them).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ask_ai/retrieval_orderings.h"
#include "ask_ai_answer/materials.h"
#include "ask_ai_answer/turn_sources.h"
#include "ask_ai_turn/turn_prompts.h"
#include "ask_ai_workflow/citations.h"
#include "ask_ai_workflow/routing.h"
#include "ask_ai_turn/event_stream.h"
#include "ask_ai_turn/retrieval.h"
#include "bench_support.h"

namespace {

using core::json::Value;

// Writes `events` content chunks as server-sent events, then a chunk whose finish_reason is "stop"
// and the [DONE] line, each closed by a blank line. stream_of(2) therefore gives four data lines.
// The two-byte ü and the escaped quotes in every chunk make a parser handle multi-byte text and
// escapes, not just plain ASCII.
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

// Reads one body in three ways: in small pieces in the timed loop, in a single feed for the
// reported time, and line by line with nlohmann for the baseline.
void BM_EventStream(benchmark::State& state) {
  // Static, so the body is built once even when the library calls this function several times to
  // settle its iteration count.
  static const std::string body = stream_of(20000);
  bench::loop_over_bytes(state, body.size(), [&] {
    ask_ai::EventStream s;
    // Pieces of 4096 bytes end wherever they fall, inside an event or between the two bytes of an
    // ü, so the parser has to carry a partial line from one feed to the next. substr shortens the
    // last piece to what is left.
    for (size_t i = 0; i < body.size(); i += 4096)
      if (!s.feed(std::string_view(body).substr(i, 4096))) bench::die("stream refused");
    // finish() runs first, and verdict() is asked only when it succeeds; a stream that fails
    // either one ends the run, so no time is reported for a half-read answer.
    if (!s.finish() || !s.verdict()) bench::die("stream incomplete");
    return s.text().size();
  });
  // The whole body goes in at once, so this figure, which mb_per_s is computed from, leaves out
  // the cost of joining pieces.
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
      // The second compare runs only after "data: " has matched, which keeps start + 6 within the
      // body. Blank lines fail the first test, and [DONE] is skipped because it is not JSON and
      // parse would throw on it.
      if (body.compare(start, 6, "data: ") == 0 && body.compare(start + 6, 6, "[DONE]") != 0)
        n += nlohmann::json::parse(body.begin() + static_cast<long>(start + 6), body.begin() + static_cast<long>(nl)).size();
      start = nl + 1;
    }
    benchmark::DoNotOptimize(n);
  });
  bench::report_ms(state, ours, "nlohmann_lines_ms", baseline, "ratio_vs_nlohmann_lines");
  // Bytes to megabytes of 10^6, over milliseconds turned to seconds: a body of 3,000,000 bytes
  // read in 30 ms gives 3 / 0.03 = 100 MB/s.
  state.counters["mb_per_s"] = static_cast<double>(body.size()) / 1e6 / (ours / 1000.0);
  state.counters["target_mb_per_s"] = 50;
}
BENCHMARK(BM_EventStream)->Unit(benchmark::kMillisecond);

void BM_RankCachedItems(benchmark::State& state) {
  // Reset before the vectors are allocated, so the peak read at the end includes them: 4096
  // vectors of 1024 doubles are 32 MiB.
  bench::reset_peak_rss();
  const size_t n = 4096;
  std::vector<std::vector<double>> vectors(n, std::vector<double>(ask_ai::kEmbeddingDimensions));
  std::vector<Value> items;
  for (size_t i = 0; i < n; ++i) {
    // Sines give the same vectors on every run with no random source, while the offset of 31 per
    // item keeps the rows different.
    for (size_t d = 0; d < ask_ai::kEmbeddingDimensions; ++d) vectors[i][d] = std::sin(static_cast<double>(i * 31 + d));
    // The text mixes English and Chinese, as the query does, so the word ranking meets both
    // scripts.
    items.push_back(Value{{"id", fmt::format("s{}", i + 1)},
                          {"text", fmt::format("passage {} about the budget review and the 预算会议 of week {}", i, i % 52)}});
  }
  std::vector<double> q(ask_ai::kEmbeddingDimensions);
  for (size_t d = 0; d < q.size(); ++d) q[d] = std::cos(static_cast<double>(d));
  for (auto _ : state) {
    // Both rankings order the same n items by index, which is what lets the fusion combine them.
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
  // The vectors and items above are the cache a turn ranks: the whole process stays small.
  state.counters["peak_rss_mb"] = static_cast<double>(bench::status_kib("VmHWM:")) / 1024.0;
  state.counters["target_peak_rss_mb"] = 300;
}
BENCHMARK(BM_RankCachedItems)->Unit(benchmark::kMillisecond);

// Each call of `turn` repeats the whole chain from the listed recordings, so nothing prepared by
// one pass is reused by the next.
void BM_TurnOverheadOutsideTheModel(benchmark::State& state) {
  // 100 recordings of 10 lines each: 1,000 transcript items.
  std::vector<Value> memos;
  for (int m = 0; m < 100; ++m) {
    Value segments = Value::array();
    for (int i = 0; i < 10; ++i)
      segments.push_back(Value{{"id", i}, {"start", i * 4.0}, {"speaker", "SPEAKER_0"},
                               {"text", fmt::format("Line {} of meeting {}: the budget review moves to week {}.", i, m, (m + i) % 52)}});
    // The padded number makes a distinct id in UUID form: meeting 7 becomes
    // 00000007-0000-4000-8000-000000000000.
    memos.push_back(Value{{"id", fmt::format("{:08d}-0000-4000-8000-000000000000", m)}, {"title", fmt::format("Meeting {}", m)},
                          {"revision", 1}, {"status", "ready"}, {"segments", segments}, {"speaker_names", {{"SPEAKER_0", "Ana"}}}});
  }
  std::vector<size_t> hits(1000);
  // 7919 shares no factor with 1000, so every index from 0 to 999 comes up exactly once, in
  // scattered order: 0, 919, 838 and so on.
  for (size_t i = 0; i < hits.size(); ++i) hits[i] = (i * 7919) % 1000;
  const std::string answer = [] {
    std::string a;
    // Every line cites two sources far apart, from [s1][s901] to [s40][s940], which makes 80
    // citations to check.
    for (int i = 1; i <= 40; ++i) a += fmt::format("The budget moved in meeting {} [s{}][s{}].\n", i, i, i + 900);
    return a;
  }();
  auto turn = [&] {
    auto materials = ask_ai::build_turn_materials(memos, Value());
    if (!materials) bench::die("materials refused");
    // A reference into `materials`, so the identities assigned next are written into this turn's
    // own items, and `materials` must outlive every use below.
    auto& items = materials->items;
    ask_ai::assign_source_identities(items);
    // Recordings are chosen before passages, because their memo_ids are handed to the passage
    // selection.
    const auto recs = ask_ai_workflow::select_recordings(items, hits, false, "", "budget review", 4);
    const auto sel = ask_ai_workflow::select_passages(items, hits, recs.memo_ids, false, "");
    const Value payload{{"question", "Where did the budget review move?"}, {"history", Value::array()},
                        {"coverage", materials->summary}, {"retrieval_scope", {{"kind", "workspace"}}}, {"overview", false}};
    const std::string text = ask_ai::scope_overview_text(ask_ai::payload_with_passages(payload, items, sel.passages, sel.passages.size()));
    // The allowed ids come from the selected passages, so the answer is checked against the
    // selection and not against all 1,000 items.
    const auto checked = ask_ai_workflow::validate_citations(answer, ask_ai::allowed_citation_ids(sel.passages, items));
    // The sizes are returned so that the text and the resolved citations count as used and the
    // optimizer cannot drop the work.
    return text.size() + ask_ai::resolve_citations(checked.citations, sel.passages, items).size();
  };
  for (auto _ : state) benchmark::DoNotOptimize(turn());
  const double ours = bench::median_ms(5, [&] { benchmark::DoNotOptimize(turn()); });
  // The copy is destroyed inside the lambda, so freeing it belongs to the baseline as well.
  const double copy = bench::median_ms(5, [&] {
    std::vector<Value> copied = memos;
    benchmark::DoNotOptimize(copied);
  });
  bench::report_ms(state, ours, "copy_listed_recordings_ms", copy, "ratio_vs_copy", 500);
}
BENCHMARK(BM_TurnOverheadOutsideTheModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
