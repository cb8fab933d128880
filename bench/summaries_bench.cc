// Summary store and text speed, each figure beside a baseline measured in the same run.
//
//   load_summary_state (20 documents of 200 KB)  target < 100 ms; baseline: reading the rows and
//                                                parsing each payload, nothing derived
//   strip_citation_markers over 1 MB of "["      must stay linear: compared with 1 MB of prose
//   render_markdown of 1 MB of notes             target < 50 ms; baseline: escaping the same text
//   render_markdown of 1 MB of "["               must stay linear: compared with 1 MB of notes
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <string>

#include "bench_support.h"
#include "core/json.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "summaries/document_model.h"
#include "summaries/markdown_render.h"
#include "summaries/reading_view.h"
#include "summaries/summary_store.h"

namespace {

using core::json::Value;

constexpr int kDocuments = 20;
// big_document splits this in half: about 102,400 bytes go to the source segments and at least as
// many to the markdown.
constexpr size_t kDocumentBytes = 200 * 1024;

Value big_document(int n) {
  Value segments = Value::array();
  const std::string words(180, 'w');
  // A segment is reckoned at 240 bytes, its 180 letters plus a rough allowance for the JSON around
  // them. 426 * 240 = 102,240 is still below 102,400, so i runs from 0 to 426 and makes 427
  // segments.
  for (size_t i = 0; i * 240 < kDocumentBytes / 2; ++i)
    segments.push_back(Value{{"id", i}, {"start", static_cast<double>(i)}, {"text", words}});
  std::string markdown = "## Notes\n\n";
  while (markdown.size() < kDocumentBytes / 2) markdown += "We agreed on the plan and the budget. [S1]\n";
  return Value{{"id", fmt::format("doc-{}", n)},
               {"title", "Weekly sync"},
               {"markdown", markdown},
               {"source_segments", segments},
               {"suggestions", {{"questions", {"What next?"}}}},
               {"mindmap", {{"label", "Root"}, {"children", Value::array()}}}};
}

void BM_LoadTwentyLargeSummaries(benchmark::State& state) {
  // Declared before the connection, so it is destroyed after it and the folder outlives the open
  // database.
  bench::TempFolder dir;
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  bench::check(conn, "open");
  bench::check(storage::ensure_core_schema(*conn), "schema");
  bench::check(summaries::ensure_summary_tables(*conn), "summary tables");
  Value memo{{"id", "m"}, {"revision", 1}};
  for (int i = 0; i < kDocuments; ++i) bench::check(summaries::store_generated_summary(*conn, memo, big_document(i)), "store");

  // Loads attach the reading view, as the installed store does.
  summaries::set_load_hooks({.build_reading_view = [](const Value& d) { return summaries::build_reading_view(d); }});
  // The sizes are summed so that each parsed payload is used and the parse cannot be dropped as
  // dead code. The hooks set above play no part here, since this reads the table directly.
  const double raw = bench::median_ms(5, [&] {
    auto stmt = conn->prepare("SELECT payload FROM summary_documents WHERE memo_id='m' ORDER BY rowid");
    size_t n = 0;
    while (*stmt->step()) n += core::json::parse(stmt->text_view(0))->size();
    benchmark::DoNotOptimize(n);
  });
  // Keeps the slowest round, while the baseline is a median: rounds of 80, 85 and 120 ms report
  // 120, so one slow load is enough to miss the target.
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A new memo for each round, so nothing an earlier load may have left in it carries over.
    Value m{{"id", "m"}, {"revision", 1}};
    bench::check(summaries::load_summary_state(*conn, m), "load");
    benchmark::DoNotOptimize(m);
    ours = std::max(ours, bench::ms_since(t0));
  }
  bench::report_ms(state, ours, "parse_only_ms", raw, "ratio", 100);
}
BENCHMARK(BM_LoadTwentyLargeSummaries)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StripMarkersOverBrackets(benchmark::State& state) {
  // No bracket is ever closed. A scan that looked for "]" from each "[" to the end would take
  // about 2^39 steps here, which the ratio to prose of the same size would show at once.
  const std::string brackets(1 << 20, '[');
  // One marker in each 34 bytes, grown to at least the size of the bracket text, so both sides
  // strip the same amount.
  std::string prose;
  while (prose.size() < brackets.size()) prose += "Revenue grew [S3] in the quarter. ";
  const double baseline = bench::median_ms(5, [&] { benchmark::DoNotOptimize(summaries::strip_citation_markers(prose)); });
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(summaries::strip_citation_markers(brackets));
    ours = std::max(ours, bench::ms_since(t0));
  }
  bench::report_ms(state, ours, "prose_ms", baseline, "ratio");
}
BENCHMARK(BM_StripMarkersOverBrackets)->Unit(benchmark::kMillisecond)->Iterations(5);

// A megabyte of notes: headings, cited lines, a list, code and a link now and then.
Value megabyte_document(std::string markdown) {
  // Ids 0 to 49 match the numbers megabyte_of_notes cites, which are all taken modulo 50.
  Value segments = Value::array();
  for (int i = 0; i < 50; ++i)
    segments.push_back(Value{{"id", i}, {"start", i * 10.0}, {"end", i * 10.0 + 8}, {"speaker", "SPEAKER_0"},
                             {"text", "We agreed on the plan."}});
  return Value{{"title", "Weekly sync"}, {"markdown", std::move(markdown)}, {"source_segments", segments}};
}

// The size is tested before a whole topic is appended, so the text passes 1 MiB and never ends
// inside a line. Topic 49 cites S49 in its paragraph and wraps to S0 in its list.
std::string megabyte_of_notes() {
  std::string md;
  for (int i = 0; md.size() < (1u << 20); ++i)
    md += fmt::format("## Topic {}\n\nWe ship on Friday [S{}] and review `code [S1]` after [the plan](segment:{}).\n"
                      "- [x] Call Bob [S{}]\n- item with *emphasis* and <b>html</b>\n\n",
                      i, i % 50, i % 50, (i + 1) % 50);
  return md;
}

void BM_RenderMegabyteOfNotes(benchmark::State& state) {
  const Value document = megabyte_document(megabyte_of_notes());
  // A reference into the document, not a copy, so the document must stay alive and unchanged while
  // it is used.
  const std::string& md = document["markdown"].get_ref<const std::string&>();
  const double baseline = bench::median_ms(5, [&] { benchmark::DoNotOptimize(summaries::escape_markdown(md)); });
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(summaries::render_markdown(document, true, "en"));
    ours = std::max(ours, bench::ms_since(t0));
  }
  bench::report_ms(state, ours, "escape_only_ms", baseline, "ratio", 50);
}
BENCHMARK(BM_RenderMegabyteOfNotes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RenderMegabyteOfBrackets(benchmark::State& state) {
  const Value notes = megabyte_document(megabyte_of_notes());
  const Value brackets = megabyte_document(std::string(1 << 20, '['));
  // Both sides pass false as the second argument, unlike the notes benchmark above, so this ratio
  // compares the same call on two texts of about equal size.
  const double baseline =
      bench::median_ms(5, [&] { benchmark::DoNotOptimize(summaries::render_markdown(notes, false, "en")); });
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(summaries::render_markdown(brackets, false, "en"));
    ours = std::max(ours, bench::ms_since(t0));
  }
  bench::report_ms(state, ours, "notes_ms", baseline, "ratio");
}
BENCHMARK(BM_RenderMegabyteOfBrackets)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Defines main, which runs what the BENCHMARK lines registered at start-up. Each bench source has
// its own, so two of them cannot be linked into one program.
BENCHMARK_MAIN();
