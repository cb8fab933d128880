// Opening a workspace and following merge lineage, each against raw SQLite doing the same reads in
// the same run.
//
//   Workspace::open with its recovery scan over 10,000 memos    target < 300 ms
//   merge_sources_present over a 1,000-memo lineage             target < 10 ms
//
// VESPERLYN_BENCH_MEMOS sets the memo count of the open (default 10000). Files live in a private
// temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_queries.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;

using bench::check;
using bench::env_int;
using bench::median_ms;
using bench::TempFolder;

// A workspace folder with `memos` meta rows of about 1.5 KB (finished memos: the recovery scan
// inspects each and writes none) and, from "lineage-0", a chain of `lineage` merged memos.
void generate(const fs::path& dir, int memos, int lineage) {
  // The connection is local to this function and closes on return, so the timed code starts from a
  // database that nothing here still holds open.
  auto conn = storage::Connection::open((dir / "voice.sqlite3").string());
  check(conn, "open");
  check(conn->exec("PRAGMA journal_mode=WAL;"), "wal");
  check(storage::ensure_core_schema(*conn), "schema");
  check(storage::record_schema_version(*conn), "version row");
  check(storage::set_schema_version(*conn), "user_version");
  // One transaction spans all the inserts. Without it each row would be its own commit, and 10,000
  // commits would dominate the setup time.
  check(conn->exec("BEGIN"), "begin");
  auto stmt = conn->prepare("INSERT INTO memo_meta(id, meta_json, speaker_ids_json) VALUES (?1, ?2, '[]')");
  check(stmt, "prepare");
  // Runs the one prepared statement again for another row. The reset has to come before the binds,
  // because SQLite refuses to bind to a statement that has been stepped and not reset.
  auto insert = [&](const std::string& id, const Value& meta) {
    stmt->reset();
    check(stmt->bind_text(1, id), "bind");
    check(stmt->bind_text(2, core::json::write_compact(meta)), "bind");
    check(stmt->execute(), "insert");
  };
  // Ids are zero-padded to five digits, memo-00000 to memo-09999 at the default count. Indexes 0,
  // 7, 14 and so on become "cancelled", 1,429 of 10,000, and the rest "ready".
  for (int i = 0; i < memos; ++i) {
    insert(fmt::format("memo-{:05}", i),
           Value{{"id", fmt::format("memo-{:05}", i)},
                 {"title", fmt::format("Weekly sync {}", i)},
                 {"status", i % 7 == 0 ? "cancelled" : "ready"},
                 {"asr_complete", true},
                 {"created_at", "2025-03-01T09:05:07+00:00"},
                 {"updated_at", "2025-03-01T10:05:07+00:00"},
                 {"duration", 1800.5},
                 {"generation", Value{{"id", nullptr}, {"phase", "done"}}},
                 {"speaker_diarization", Value{{"state", "complete"}, {"resume_when_ready", false}}},
                 {"notes", std::string(1200, 'n')}});
  }
  // Memo i names memo i + 1 as its source, so a lineage of 1,000 runs from lineage-0 to
  // lineage-999. The last memo gets no merge_sources; a link to lineage-1000 would name an absent
  // memo and make the presence check answer false.
  for (int i = 0; i < lineage; ++i) {
    Value meta = {{"id", fmt::format("lineage-{}", i)}, {"merged", true}};
    if (i + 1 < lineage) meta["merge_sources"] = Value::array({Value{{"memo_id", fmt::format("lineage-{}", i + 1)}}});
    insert(fmt::format("lineage-{}", i), meta);
  }
  *stmt = storage::Statement();
  // The checkpoint cannot run inside the transaction, so it follows COMMIT. It moves the log into
  // the main database file and truncates it, which keeps the bulk insert's log out of the timed
  // opens.
  check(conn->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
}

// Raw SQLite: the open's connection settings and the same meta read, each row's JSON parsed once.
void raw_open_and_scan(const fs::path& dir) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, which is enough here because the connection
  // stays on one thread.
  sqlite3_open_v2((dir / "voice.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 10'000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA fullfsync=ON;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // IS NOT 1 also keeps rows whose purging is NULL, which a plain <> 1 would drop.
  sqlite3_prepare_v2(db, "SELECT meta_json FROM memo_meta WHERE purging IS NOT 1 ORDER BY seq DESC", -1, &stmt, nullptr);
  size_t busy = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The text is parsed before the next step, since SQLite may free or overwrite the column's
    // buffer then.
    auto meta = core::json::parse(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
    // The generated memos are "ready" or "cancelled", so the count stays 0. It stands for the
    // scan's status check and gives the parsed value a use.
    if (meta && core::json::member(*meta, "status") == "transcribing") ++busy;
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  benchmark::DoNotOptimize(busy);
}

void BM_WorkspaceOpenWithRecoveryScan(benchmark::State& state) {
  TempFolder dir("vesperlyn-open-bench");
  const int memos = env_int("VESPERLYN_BENCH_MEMOS", 10'000);
  generate(dir.path(), memos, 0);
  // The workspace is destroyed when the lambda returns, so a measured open includes closing it
  // again.
  auto open_once = [&] {
    auto ws = workspace::Workspace::open(dir.path());
    if (!ws) bench::die("open: " + ws.error().message());
    benchmark::DoNotOptimize(ws);
  };
  for (auto _ : state) open_once();
  // The reported figures come from these medians, not from the loop above, which feeds the
  // library's own timing and warms the file cache for both sides.
  double ours = median_ms(5, open_once);
  double raw = median_ms(5, [&] { raw_open_and_scan(dir.path()); });
  state.counters["memos"] = memos;
  bench::report_ms(state, ours, "raw_sqlite_ms", raw, "ratio_vs_raw", 300);
}
BENCHMARK(BM_WorkspaceOpenWithRecoveryScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// Raw SQLite running the same recursive statement.
bool raw_merge_sources_present(sqlite3* db, const std::string& ids_json) {
  // UNION drops ids already found, so a shared source is followed once and a cycle still ends.
  // From lineage-0 the recursion gathers 1,000 ids, all with rows, and the result is 1. An id
  // without a row, or one being purged, makes it 0.
  static const char* kSql =
      "WITH RECURSIVE sources(id) AS (SELECT value FROM json_each(?1) UNION "
      "SELECT json_extract(link.value, '$.memo_id') FROM sources JOIN memo_meta AS memo ON memo.id = sources.id "
      "JOIN json_each(memo.meta_json, '$.merge_sources') AS link WHERE json_type(link.value, '$.memo_id') = 'text') "
      "SELECT NOT EXISTS(SELECT 1 FROM sources LEFT JOIN memo_meta AS memo ON memo.id = sources.id "
      "WHERE memo.id IS NULL OR memo.purging = 1)";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
  // SQLITE_STATIC means SQLite keeps the pointer without copying, so ids_json must outlive the
  // statement, which is finalized before returning.
  sqlite3_bind_text(stmt, 1, ids_json.c_str(), -1, SQLITE_STATIC);
  bool present = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  return present;
}

void BM_MergeSourcesPresentLineage1000(benchmark::State& state) {
  TempFolder dir("vesperlyn-open-bench");
  generate(dir.path(), 0, 1000);
  auto conn = storage::Connection::open((dir.path() / "voice.sqlite3").string());
  check(conn, "open");
  const std::vector<std::string> ids = {"lineage-0"};
  auto ours_once = [&] {
    auto present = storage::merge_sources_present(*conn, ids);
    // The generated chain is complete, so an answer of "not present" is as much a failure as an
    // error and stops the run.
    if (!present || !*present) std::abort();
  };
  for (auto _ : state) ours_once();
  double ours = median_ms(21, ours_once);
  // The raw query borrows the same connection, so both sides share its settings and page cache.
  double raw = median_ms(21, [&] { benchmark::DoNotOptimize(raw_merge_sources_present(conn->raw(), R"(["lineage-0"])")); });
  state.counters["lineage"] = 1000;
  bench::report_ms(state, ours, "raw_sqlite_ms", raw, "ratio_vs_raw", 10);
}
BENCHMARK(BM_MergeSourcesPresentLineage1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
