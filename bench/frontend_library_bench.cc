// The front end in the real program's web view, on a private X server, with the page's own views
// (one of each): the library over 10,000 memos read through the real voice_api list route, and the
// detail view of a 3,000-segment transcript. Baseline: the same list reply rendered the obvious
// way, every row built at once. Targets: first paint < 100 ms after the list reply, no long task
// (> 50 ms) while scrolling, no search keystroke and no filtering or new order of the 10,000 that
// blocks for more than 50 ms, detail view < 200 ms after its reply. Where the web view has no
// long-task observer (long_task_observer 0), the worst frame while scrolling stands in for it.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_support.h"
#include "frontend_probe.h"
#include "core/json.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;
using bench::TempFolder;

void fill_workspace(const std::filesystem::path& dir) {
  {
    auto ws = workspace::Workspace::open(dir);
    if (!ws) bench::die("open workspace: " + ws.error().message());
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    bench::check(guard, "lock writer");
    bench::check(guard->connection().exec("BEGIN"), "begin");
    const int memos = bench::env_int("FRONTEND_BENCH_MEMOS", 10000);
    for (int i = 0; i < memos; ++i) {
      // fmt rather than "m" + std::to_string(i): GCC 12 warns falsely (-Wrestrict) on that at -O2.
      Json m{{"id", fmt::format("m{}", i)}, {"title", fmt::format("Weekly meeting {}", i)},
             {"status", i % 9 ? "ready" : "failed"}, {"duration", 60.0 + i % 3600},
             {"created_at", "2024-05-01T10:00:00+00:00"}};
      bench::check(workspace_database::save_record(guard->connection(), "memo", m), "save memo");
    }
    Json segments = Json::array();
    const int lines = bench::env_int("FRONTEND_BENCH_SEGMENTS", 3000);
    for (int i = 0; i < lines; ++i)
      segments.push_back({{"id", i}, {"start", i * 4.0}, {"end", i * 4.0 + 3.5},
                          {"text", "We agreed to move the review to Thursday and to ask finance for the numbers " + std::to_string(i)},
                          {"speaker", "SPEAKER_0" + std::to_string(i % 4)}});
    Json detail{{"id", "bench-detail"}, {"title", "Long workshop"}, {"status", "ready"}, {"duration", lines * 4.0},
                {"created_at", "2024-05-01T10:00:00+00:00"}, {"segments", segments}};
    bench::check(workspace_database::save_record(guard->connection(), "memo", detail), "save detail memo");
    bench::check(guard->connection().exec("COMMIT"), "commit");
  }
}

const TempFolder& workspace_dir() {
  static TempFolder dir;
  static const bool filled = (fill_workspace(dir.path()), true);
  (void)filled;
  return dir;
}

void BM_LibraryOf10000MemosAndA3000SegmentDetail(benchmark::State& state) {
  if (!bench::display_server()) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  const TempFolder& ws = workspace_dir();
  Json last;
  for (auto _ : state) {
    const bench::ProbeReport run = bench::run_views_probe(ws.path(), "bench");
    if (!run.report.contains("bench")) bench::die("no bench report: " + run.failure);
    last = run.report["bench"];
  }
  for (const char* k : {"list_reply_ms", "first_paint_ms", "baseline_first_paint_ms", "scroll_worst_frame_ms", "scroll_long_tasks",
                        "rows_built", "memos", "search_key_worst_ms", "search_filter_worst_ms", "sort_worst_ms", "detail_reply_ms",
                        "detail_after_reply_ms", "detail_lines", "detail_views", "library_views", "long_task_observer"})
    state.counters[k] = last.value(k, -1.0);
  const double paint = last.value("first_paint_ms", 0.0);
  if (paint > 0) state.counters["baseline_ratio"] = last.value("baseline_first_paint_ms", 0.0) / paint;
}
BENCHMARK(BM_LibraryOf10000MemosAndA3000SegmentDetail)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
