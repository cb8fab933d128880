// Transcript edits and the MCP activity history on a generated workspace, each against its obvious
// baseline measured in the same run:
//
//   PATCH memos/{id}/segments, 20,000 edits of a 20,000-segment transcript, through the router
//                                  target < 300 ms; baseline: the same memo loaded and saved
//                                  unchanged through the memo store (what any edit must pay)
//   one MCP activity page at 10,000 events
//                                  target < 5 ms; baseline: raw SQLite reading the same 51 rows
//
// The edits run with the process's own edit services, so each edit pays the real timing history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "app_runtime/app.h"
#include "bench_support.h"
#include "mcp_audit/mcp_audit.h"
#include "shell/headless/headless_shell.h"
#include "workspace/open_steps.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace {

using bench::check;
using bench::die;
using bench::median_ms;
using core::json::Value;

// Both the length of the transcript and the number of edits in a batch, so each batch touches
// every segment once.
constexpr int kSegments = 20'000;

// One running app with one workspace, shared by both benchmarks and built on first use. The
// constructor stores the memo "m" and 10,000 audit events.
class Bench {
 public:
  static Bench& get() {
    static Bench b;
    return b;
  }
  app::App& app() { return *app_; }
  workspace::WorkspaceState& ws() { return *ws_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The revision the next batch must name. It is kept here and not in the benchmark because the
  // memo outlives a single call of that function, and a count restarted at 0 would no longer match
  // it.
  int revision = 0;
  // Tasks are stopped first, so that none runs on while the app and then the workspace state are
  // let go. The shell and the folder follow, since members are destroyed in reverse order of
  // declaration.
  ~Bench() {
    app_->tasks.shutdown();
    app_.reset();
    ws_.reset();
  }

 private:
  Bench() {
    // Installed before the workspace is opened, as steps added later would miss this opening.
    mcp_audit::install_open_steps();
    auto opened = workspace::Workspace::open(dir());
    if (!opened) die(opened.error().message());
    app_ = std::make_unique<app::App>(shell_, dir());
    ws_ = workspace::router::manage_workspace(*app_, std::move(*opened));
    // Each segment's id equals its position, which lets batch_body use one number for both.
    Value segments = Value::array();
    for (int i = 0; i < kSegments; ++i)
      segments.push_back(Value{{"id", i}, {"start", i * 2.5}, {"end", i * 2.5 + 2.0}, {"speaker", "SPEAKER_00"},
                               {"text", "We agreed to move the launch review to Thursday."}});
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    check(guard, "writer");
    check(workspace_database::save_record(guard->connection(), "memo",
                                          Value{{"id", "m"}, {"status", "ready"}, {"segments", std::move(segments)}}),
          "memo");
    // One transaction for all the events avoids 10,000 separate commits.
    check(guard->connection().exec("BEGIN"), "begin");
    for (int i = 0; i < 10'000; ++i)
      check(mcp_audit::record_event(guard->connection(), "mcp_disabled", std::nullopt, Value::object()), "event");
    check(guard->connection().exec("COMMIT"), "commit");
  }

  bench::TempFolder dir_{"vesperlyn-edits-bench"};
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
};

// The round number makes the texts differ from the batch before, so every edit is a real change:
// segment 7 becomes "Edited 7 in round 2." after "Edited 7 in round 1."
Value batch_body(int revision, int round) {
  Value edits = Value::array();
  for (int i = 0; i < kSegments; ++i)
    edits.push_back(Value{{"index", i}, {"id", i}, {"text", fmt::format("Edited {} in round {}.", i, round)}});
  return Value{{"expected_revision", revision}, {"edits", std::move(edits)}};
}

void BM_TranscriptBatch20k(benchmark::State& state) {
  auto& b = Bench::get();
  int round = 0;
  auto once = [&] {
    // Building the body counts towards the time, as the whole of once() is measured.
    Value body = batch_body(b.revision, ++round);
    auto answer = workspace::route_voice_api_request(b.app(), b.ws(), {"PATCH", "memos/m/segments", std::move(body)});
    if (!answer) die(answer.error().message);
    // Raised only after an accepted batch, to keep step with the stored memo: a batch sent with
    // revision 0 is followed by one with 1.
    ++b.revision;
  };
  for (auto _ : state) once();
  const double ours = median_ms(5, once);
  const double baseline = median_ms(5, [&] {
    // The lock is taken within each run and released at its end, so its cost is in the baseline
    // too. The memo loaded here already carries the edited texts.
    auto guard = workspace_database::lock_writer_checked(b.ws().writer());
    auto memo = workspace_database::load_record(guard->connection(), "memo", "m");
    check(memo, "load");
    check(workspace_database::save_record(guard->connection(), "memo", *memo), "save");
  });
  bench::report_ms(state, ours, "load_save_ms", baseline, "ratio_vs_load_save", 300);
}
BENCHMARK(BM_TranscriptBatch20k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_McpAuditPage(benchmark::State& state) {
  auto& b = Bench::get();
  auto page = [&] {
    auto guard = workspace_database::lock_writer_checked(b.ws().writer());
    auto p = mcp_audit::query(guard->connection(), Value::object());
    // A full page has 50 events, while the baseline reads 51 rows, one more than the page shows.
    // Any other size ends the bench, so an empty or short answer is never timed as a fast one.
    if (!p || (*p)["events"].size() != 50) die("page");
    benchmark::DoNotOptimize(p);
  };
  for (auto _ : state) page();
  sqlite3* db = nullptr;
  // The baseline reads the file through its own read-only connection, without the app's writer
  // lock.
  if (sqlite3_open_v2((b.dir() / "voice.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  const double raw = median_ms(51, [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id,payload FROM mcp_audit ORDER BY id DESC LIMIT 51", -1, &st, nullptr);
    // Adding up the payload sizes makes the loop look at every row and gives it a result to hand
    // to DoNotOptimize.
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) n += static_cast<size_t>(sqlite3_column_bytes(st, 1));
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(n);
  });
  // SQLite will not close a connection that still has open statements; each run has finalized its
  // own by now.
  sqlite3_close(db);
  bench::report_ms(state, median_ms(51, page), "raw_sqlite_ms", raw, "ratio_vs_raw", 5);
}
BENCHMARK(BM_McpAuditPage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
