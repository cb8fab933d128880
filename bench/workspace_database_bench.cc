// Memo store speed on a generated workspace, each figure against raw SQLite doing the same reads or
// writes in the same run.
//
//   list_memo_view_texts target < 150 ms for 10,000 memos; aim: at most 1.5x raw SQLite
//   save_memo (5,000 segments)  target < 30 ms; aim: at most 3x raw SQLite, runs alternated with it,
//                               and the copy, projection and writing steps timed alone beside it
//
// The workspace has VESPERLYN_BENCH_MEMOS memos (default 10000) with about 2 KB of light keys and
// VESPERLYN_BENCH_BODY_KB of body each (default 200). Smaller values make a quick run, e.g.
//   VESPERLYN_BENCH_MEMOS=1000 VESPERLYN_BENCH_BODY_KB=20 ./workspace_database_bench
// The file is written to a private temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/memo_store.h"

namespace {

using core::json::Value;

using bench::check;
using bench::env_int;
using bench::median_ms;

std::string padding(size_t bytes, char c) { return std::string(bytes, c); }

// A segment array of about `bytes` of JSON.
Value segments_of(size_t count, size_t text_bytes) {
  Value segments = Value::array();
  // Segments last 2.0 s and start 2.5 s apart, leaving gaps of 0.5 s, and four speakers take
  // turns. Segment 5 runs from 12.5 to 14.5 and belongs to SPEAKER_01. Only the text has the size
  // asked for; keys and numbers come on top, which a caller aiming at a total size has to allow
  // for.
  for (size_t i = 0; i < count; ++i) {
    segments.push_back(Value{{"id", i},
                             {"start", static_cast<double>(i) * 2.5},
                             {"end", static_cast<double>(i) * 2.5 + 2.0},
                             {"speaker", fmt::format("SPEAKER_{:02}", i % 4)},
                             {"text", padding(text_bytes, 'w')}});
  }
  return segments;
}

// About 2 KB of light keys shaped like a real memo's meta part: many short members, a few nested
// objects, speaker names and the emptied containers of the body members.
Value light_keys(const std::string& id, int i) {
  // The result depends only on the arguments, so each run generates the same rows. Between memos
  // only the id, the title, the source path and name, the normalized audio's path and the revision
  // differ; the revision is i % 17, so memo 20 has revision 3.
  Value speaker_names = Value::object();
  for (int s = 0; s < 4; ++s) speaker_names[fmt::format("SPEAKER_{:02}", s)] = fmt::format("Participant {}", s + 1);
  Value meta = {{"id", id},
                {"title", fmt::format("Weekly sync {}", i)},
                {"status", "ready"},
                {"step", "Summary ready"},
                {"created_at", "2025-03-01T09:05:07.123456+00:00"},
                {"updated_at", "2025-03-01T10:15:42.654321+00:00"},
                {"deleted_at", nullptr},
                {"source_path", fmt::format("/home/user/.local/share/com.calbrest.vesperlyn/uploads/{}/audio.wav", id)},
                {"source_name", fmt::format("recording-{}.wav", i)},
                {"source_kind", "recording"},
                {"duration", 1800.5},
                {"revision", i % 17},
                {"language", "en"},
                {"asr_complete", true},
                {"merged", false},
                {"folder_id", nullptr},
                {"processing_stopped", false},
                {"error", nullptr},
                {"speaker_names", speaker_names},
                {"tags", Value{"planning", "team", "weekly"}},
                {"generation", Value{{"id", nullptr}, {"phase", "done"}, {"log_attempt_id", "0f6f0d8e-6bb1-4a51-9a1b-7c1b6c9d2e11"},
                                     {"started_at", "2025-03-01T09:35:07+00:00"}, {"needs_asr", false},
                                     {"processing_stages", Value{"asr", "speakers", "summary"}}}},
                {"auto_processing", Value{{"transcription", "done"}, {"summary", "done"}}},
                {"speaker_diarization", Value{{"state", "complete"}, {"updated_at", "2025-03-01T09:50:00+00:00"},
                                              {"speaker_count", 4}}},
                {"processing_progress", Value{{"stage", "done"}, {"percent", 100}, {"eta_seconds", 0}}},
                {"transcription_stage_success", Value{{"attempt_id", "3c1d2f7e-1c8e-4c9e-8f0e-2b9f4a6d7c55"}}},
                {"audio_normalization", Value{{"path", fmt::format("uploads/{}/normalized.wav", id)},
                                              {"sha256", std::string(64, 'a')}, {"sample_rate", 16000}}},
                {"recording", Value{{"started_at", "2025-03-01T09:05:07+00:00"}, {"device", "default"},
                                    {"system_audio", true}, {"live_transcript", Value::object()}}},
                {"summary_template", "general-summary"},
                {"summary_language", "en"},
                {"notes", std::string(200, 'n')}};
  return meta;
}

// The one generated database that both benchmarks share. It is built on the first call of get(),
// which makes that call slow: it has to happen before any timing starts. Rows saved by one
// benchmark stay there for those that run after it.
class Workspace {
 public:
  static Workspace& get() {
    static Workspace instance;
    return instance;
  }
  const std::string& path() const { return path_; }
  int memos() const { return memos_; }

 private:
  // generate() reads both sizes and the path, so all three are set before it is called.
  Workspace() {
    memos_ = env_int("VESPERLYN_BENCH_MEMOS", 10000);
    body_kb_ = env_int("VESPERLYN_BENCH_BODY_KB", 200);
    path_ = (dir_.path() / "voice.sqlite3").string();
    generate();
  }

  // Rows are written directly (the bench measures reads and single saves, not bulk loading); one
  // body text is shared by all memos.
  void generate() {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = storage::Connection::open(path_);
    check(conn, "open");
    // Generation syncs less often to save time. The WAL mode is stored in the file and outlasts
    // this connection, but the synchronous setting belongs to the connection, so open_workspace
    // sets its own.
    check(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"), "pragmas");
    check(storage::ensure_core_schema(*conn), "schema");
    // The table is added after the core schema, and IF NOT EXISTS leaves one that is already there
    // as it is.
    check(conn->exec("CREATE TABLE IF NOT EXISTS summary_documents(id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, "
                     "payload TEXT NOT NULL); CREATE INDEX IF NOT EXISTS summary_documents_memo ON "
                     "summary_documents(memo_id);"),
          "summary table");

    // The segment count comes from the wanted size, taking 400 bytes of text and about 90 of keys
    // and numbers for each segment. The default 200 KB gives 204800 / 490 = 417 segments. A change
    // to the members written by segments_of calls for a new look at the 90.
    size_t body_bytes = static_cast<size_t>(body_kb_) * 1024;
    size_t per_segment = 400;
    Value body = Value{{"segments", segments_of(body_bytes / (per_segment + 90), per_segment)},
                       {"provenance", Value{{"asr", Value{{"profile", "local"}}}}}};
    // Written once and bound for each memo, so generation does not pay for making the same JSON
    // thousands of times.
    std::string body_text = core::json::write_compact(body);

    // A single transaction spans all the inserts; otherwise each would be committed on its own,
    // which is far slower for tens of thousands of rows.
    check(conn->exec("BEGIN"), "begin");
    auto meta_stmt = conn->prepare(
        "INSERT INTO memo_meta(id, meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, "
        "timing_validation_stale) VALUES (?1, ?2, ?3, ?4, 'local', 1, 0)");
    auto body_stmt = conn->prepare("INSERT INTO memo_bodies(memo_id, body_json) VALUES (?1, ?2)");
    auto record_stmt = conn->prepare("INSERT INTO records(id, kind, payload) VALUES (?1, ?2, ?3)");
    auto summary_stmt = conn->prepare("INSERT INTO summary_documents(id, memo_id, payload) VALUES (?1, ?2, '{}')");
    if (!meta_stmt || !body_stmt || !record_stmt || !summary_stmt) std::abort();
    // Counted from the body itself, so that the column agrees with the stored segments at whatever
    // body size is chosen.
    int64_t segment_count = static_cast<int64_t>(body["segments"].size());
    for (int i = 0; i < memos_; ++i) {
      std::string id = fmt::format("memo-{:06}", i);
      Value meta = light_keys(id, i);
      std::string meta_text = core::json::write_compact(meta);
      // The statements are prepared once and reused. SQLite refuses new bindings on a statement
      // that has been stepped until it is reset, so the reset comes before the binds.
      meta_stmt->reset();
      check(meta_stmt->bind_text(1, id), "bind");
      check(meta_stmt->bind_text(2, meta_text), "bind");
      check(meta_stmt->bind_int64(3, segment_count), "bind");
      // These are the four speakers that segments_of deals out. The list fits the body as long as
      // it has at least four segments, which holds from 2 KB up (2048 / 490 = 4).
      check(meta_stmt->bind_text(4, R"(["SPEAKER_00","SPEAKER_01","SPEAKER_02","SPEAKER_03"])"), "bind");
      check(meta_stmt->execute(), "meta");
      body_stmt->reset();
      check(body_stmt->bind_text(1, id), "bind");
      check(body_stmt->bind_text(2, body_text), "bind");
      check(body_stmt->execute(), "body");
      // Every tenth memo, starting with the first, gets a translation of 20 segments: 1,000
      // records for the default 10,000 memos.
      if (i % 10 == 0) {
        record_stmt->reset();
        check(record_stmt->bind_text(1, "translation-" + id), "bind");
        check(record_stmt->bind_text(2, "translation"), "bind");
        check(record_stmt->bind_text(3, core::json::write_compact(Value{{"id", "translation-" + id},
                                                                          {"memo_id", id},
                                                                          {"target_language", "de"},
                                                                          {"segments", segments_of(20, 100)}})),
              "bind");
        check(record_stmt->execute(), "record");
      }
      // Every third memo, again from the first, gets a summary row: 3,334 for 10,000 memos. The
      // other memos have none, so a list read meets both cases.
      if (i % 3 == 0) {
        summary_stmt->reset();
        check(summary_stmt->bind_text(1, "summary-" + id), "bind");
        check(summary_stmt->bind_text(2, id), "bind");
        check(summary_stmt->execute(), "summary");
      }
    }
    // Empty statements take the place of the prepared ones, so that none from this transaction is
    // still held when the commit and the checkpoint run.
    meta_stmt = storage::Statement();
    body_stmt = storage::Statement();
    record_stmt = storage::Statement();
    summary_stmt = storage::Statement();
    // The checkpoint can only follow the commit. It moves the logged pages into the database file
    // and cuts the log to zero length, so that the benchmarks start from the main file and not
    // from a log holding the whole workspace.
    check(conn->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "generated %d memos (%d KB bodies) in %.1f s at %s\n", memos_, body_kb_, secs, path_.c_str());
  }

  bench::TempFolder dir_;
  std::string path_;
  int memos_ = 0;
  int body_kb_ = 0;
};

storage::Connection open_workspace(bool read_only) {
  storage::OpenOptions options;
  options.read_only = read_only;
  auto conn = storage::Connection::open(Workspace::get().path(), options);
  if (!conn) std::abort();
  if (!read_only) check(conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"), "pragmas");
  return std::move(*conn);
}

// Raw SQLite over the same three queries the list views run, reading every column's text but
// building nothing.

// The list of recordings as written texts, without a tree per memo, against raw SQLite reading the
// same rows.
void BM_ListMemoViewTexts(benchmark::State& state) {
  storage::Connection conn = open_workspace(true);
  // Holds the number of memos from the latest pass, or 0 if that pass failed, and is reported
  // beside the times so that a figure can be read against the workspace's size.
  size_t listed = 0;
  for (auto _ : state) {
    auto texts = storage::list_memo_view_texts(conn, false);
    if (!texts) state.SkipWithError(texts.error().message.c_str());
    listed = texts ? texts->size() : 0;
    benchmark::DoNotOptimize(texts);
  }
  // Both medians are taken on the connection that the loop above has already used, so neither side
  // alone pays for the first reads of the file.
  double ours = median_ms(5, [&] { benchmark::DoNotOptimize(storage::list_memo_view_texts(conn, false)); });
  double raw = median_ms(5, [&] { bench::raw_list_reads(conn.raw()); });
  state.counters["memos"] = static_cast<double>(listed);
  bench::report_ms(state, ours, "raw_sqlite_ms", raw, "ratio_vs_raw", 150);
}
// This is registered before the save benchmark and so runs first, while the workspace holds only
// generated memos. In the other order the list would also meet the rows that the saves leave
// behind.
BENCHMARK(BM_ListMemoViewTexts)->Unit(benchmark::kMillisecond)->Iterations(5);

// The id is fixed, so repeated saves are given the same memo, and it cannot clash with generated
// ids such as memo-000000.
Value memo_with_segments(int n) {
  return Value{{"id", "bench-save"},
               {"title", "Quarterly planning"},
               {"status", "ready"},
               {"updated_at", "2025-03-01T09:05:07+00:00"},
               {"segments", segments_of(static_cast<size_t>(n), 120)},
               {"provenance", Value{{"asr", Value{{"profile", "local"}}},
                                    {"speaker_diarization", Value{{"turns", Value::array()}}}}}};
}

// Raw SQLite writing the same two rows (texts made beforehand) inside one savepoint.
void raw_save(sqlite3* db, const std::string& meta_text, const std::string& body_text) {
  // Outside a transaction the savepoint opens one, and releasing it commits. Both rows therefore
  // share one commit, where two separate statements would each pay for their own.
  sqlite3_exec(db, "SAVEPOINT raw_bench", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // The first call inserts the row and later calls take the conflict branch, which replaces only
  // the JSON. The literal 5000 matches the segment count of the memo being compared and has to
  // follow it if that changes.
  sqlite3_prepare_v2(db,
                     "INSERT INTO memo_meta(id, meta_json, segment_count, speaker_ids_json) VALUES (?1, ?2, 5000, "
                     "'[]') ON CONFLICT(id) DO UPDATE SET meta_json = excluded.meta_json",
                     -1, &stmt, nullptr);
  // SQLITE_STATIC tells SQLite not to copy the text, so the bound strings must stay alive and
  // unchanged until the statement is finalized. The caller's strings outlive both statements. The
  // id has its own value, which keeps these rows apart from those of save_memo.
  sqlite3_bind_text(stmt, 1, "bench-raw", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, meta_text.data(), static_cast<int>(meta_text.size()), SQLITE_STATIC);
  sqlite3_step(stmt);
  // Finalized before the second prepare reuses the pointer; otherwise the first statement would be
  // lost and the connection could not be closed properly.
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db,
                     "INSERT INTO memo_bodies(memo_id, body_json) VALUES (?1, ?2) ON CONFLICT(memo_id) DO UPDATE "
                     "SET body_json = excluded.body_json",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "bench-raw", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, body_text.data(), static_cast<int>(body_text.size()), SQLITE_STATIC);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "RELEASE raw_bench", nullptr, nullptr, nullptr);
}

void BM_SaveMemo5000Segments(benchmark::State& state) {
  storage::Connection conn = open_workspace(false);
  Value memo = memo_with_segments(5000);
  for (auto _ : state) check(storage::save_memo(conn, memo), "save_memo");

  // Split and written out once, outside the timing, so the raw side pays for SQLite alone. The
  // parts are used again below to time the writing step.
  storage::MemoParts parts = storage::split_memo(memo);
  std::string meta_text = core::json::write_compact(parts.meta);
  std::string body_text = core::json::write_compact(parts.body);
  // Alternated, so that both see the write-ahead log at the same sizes and its checkpoints alike.
  std::vector<double> ours_runs, raw_runs;
  // Each median_ms call with a count of 1 serves as a stopwatch for a single run; the medians are
  // taken afterwards over the nine runs of each side.
  for (int i = 0; i < 9; ++i) {
    ours_runs.push_back(median_ms(1, [&] { check(storage::save_memo(conn, memo), "save_memo"); }));
    raw_runs.push_back(median_ms(1, [&] { raw_save(conn.raw(), meta_text, body_text); }));
  }
  std::sort(ours_runs.begin(), ours_runs.end());
  std::sort(raw_runs.begin(), raw_runs.end());
  // Nine is odd, so index 4 is the true middle, with four runs on either side.
  const double ours = ours_runs[ours_runs.size() / 2], raw = raw_runs[raw_runs.size() / 2];
  state.counters["body_kb"] = static_cast<double>(body_text.size()) / 1024.0;
  bench::report_ms(state, ours, "raw_sqlite_ms", raw, "ratio_vs_raw", 30);
  // Where the rest goes: the steps of a save before its two statements, each alone.
  state.counters["copy_ms"] = median_ms(7, [&] {
    // Stripping changes its argument, so it works on a copy; memo has to stay whole for the
    // remaining runs and for the projection. The copying is part of the figure.
    Value copy = memo;
    storage::strip_derived_memo_fields(copy);
    benchmark::DoNotOptimize(copy);
  });
  state.counters["projection_ms"] = median_ms(7, [&] { benchmark::DoNotOptimize(storage::memo_projection(memo)); });
  // Turns the same two parts into text as were made for raw_save. No SQLite work is in this figure
  // or in the two before it, so together they help to explain the gap between ours and raw.
  state.counters["write_ms"] = median_ms(7, [&] {
    benchmark::DoNotOptimize(core::json::write_compact(parts.meta));
    benchmark::DoNotOptimize(core::json::write_compact(parts.body));
  });
}
// The iterations are fixed because each one writes to the shared workspace; a count chosen by the
// library would let the amount of writing vary between runs.
BENCHMARK(BM_SaveMemo5000Segments)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
