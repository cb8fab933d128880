/*
 * Brings a workspace database to the current schema when it is opened. open_or_migrate reads the
 * schema version and the row counts, then refuses the file, completes its schema, creates it, or
 * runs a migration after taking a backup. The migration moves memo rows out of `records` into
 * memo_meta and memo_bodies in batches, all within one transaction that commits only if the row
 * tallies add up. Each database step passes through Steps, which offers a fault point and turns
 * SQLite errors into the error type callers get, and a failure rolls the open transaction back.
 */
#include "storage/migration.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/json.h"
#include "core/journal.h"
#include "core/saturating.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/backup.h"
#include "storage/schema.h"
#include "workspace_database/memo_store.h"

namespace storage {
namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<DatabaseOpenError>;
template <class T>
using Expected = std::expected<T, DatabaseOpenError>;

// A batch closes at whichever limit comes first. Batches bound how much is read at a time; they do
// not commit separately.
constexpr int64_t kBatchRows = 64;
constexpr int64_t kBatchBytes = 16 * 1024 * 1024;

// An injected errno as the SQLite failure it stands for.
std::optional<std::pair<core::Error, int>> injected(std::string_view point) {
  auto err = core::fault::hit(point);
  if (!err) return std::nullopt;
  // Errors other than a full disk or a busy file are all treated as I/O errors.
  int code = *err == ENOSPC ? SQLITE_FULL : *err == EBUSY ? SQLITE_BUSY : SQLITE_IOERR;
  return std::pair{core::Error(core::os_error_text(*err)), code};
}

// Runs one step of a transaction: the fault point, then the call; SQLite failures become
// MigrationFailed with the connection's result code.
class Steps {
 public:
  // The prefix and the step name join to form the fault point, so "storage.migrate." and "begin"
  // give "storage.migrate.begin".
  Steps(Connection& conn, std::string prefix) : conn_(conn), prefix_(std::move(prefix)) {}

  std::expected<void, DatabaseOpenError> check(std::string_view step) {
    if (auto inj = injected(prefix_ + std::string(step))) return Failure(error_from_sqlite(inj->first, inj->second));
    return {};
  }
  template <class T>
  Expected<T> sql(core::Result<T> r) {
    // The result code belongs to the connection's latest call, so it must be read here, before a
    // rollback or another statement replaces it.
    if (!r) return Failure(error_from_sqlite(r.error(), conn_.last_error_code()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }

 private:
  Connection& conn_;
  std::string prefix_;
};

// Both macros leave the enclosing function on failure. STEP goes before the statement it names, so
// an injected fault strikes while that statement has not run yet.
#define STEP(steps, name) TRY((steps).check(name))
#define SQL(steps, expr) TRY((steps).sql(expr))

void rollback_quietly(Connection& conn) {
  // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
  // would then fail; hence the test.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

// Runs `work` between BEGIN IMMEDIATE and COMMIT, each behind its fault point; any failure rolls
// the transaction back.
template <class F>
Expected<void> in_transaction(Steps& steps, Connection& conn, F&& work) {
  // The early returns hidden in the macros leave only this lambda, so control still reaches the
  // rollback below.
  auto body = [&]() -> Expected<void> {
    STEP(steps, "begin");
    SQL(steps, conn.exec("BEGIN IMMEDIATE"));
    TRY(work());
    STEP(steps, "commit");
    SQL(steps, conn.exec("COMMIT"));
    return {};
  };
  auto done = body();
  if (!done) rollback_quietly(conn);
  return done;
}

core::Result<std::vector<std::string>> column_names(Connection& conn, std::string_view pragma) {
  Statement st = TRY(conn.prepare(pragma));
  // The position is looked up by heading rather than assumed. Without a "name" column the result
  // holds one empty string per row, which matches no expected column.
  int name_col = -1;
  for (int i = 0; i < st.column_count(); ++i)
    if (st.column_name(i) == "name") name_col = i;
  std::vector<std::string> names;
  while (TRY(st.step())) names.push_back(name_col >= 0 ? st.text(name_col) : std::string());
  return names;
}

bool contains_text(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

uint64_t database_bytes(const fs::path& dir) {
  uint64_t total = 0;
  // The write-ahead log counts because committed pages may still be there and not yet in the main
  // file. A file that is absent adds nothing.
  for (const char* name : {"voice.sqlite3", "voice.sqlite3-wal", "voice.sqlite3-shm"}) {
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) == 0 && st.st_size > 0) {
      total = core::sat_add(total, static_cast<uint64_t>(st.st_size));
    }
  }
  return total;
}

// A full disk is told by the backup's error text; SQLite words its own full disk "database or disk
// is full", which only its result code (carried as the reason) says.
std::string backup_failure_reason(const core::Error& error) {
  // Only ASCII letters are lowered, so the result does not depend on the locale. A system text
  // such as "No space left on device" then matches "no space".
  std::string lower = error.message;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool full = lower.find("disk full") != std::string::npos || lower.find("no space") != std::string::npos ||
                    error.reason_code == kBackupDiskFull;
  return full ? "disk_full" : "backup_failed";
}

bool on_disk(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  // In-memory and temporary databases have no file name. For them the caller skips the space
  // check, the backup and the checkpoint.
  if (name == nullptr || *name == '\0') return false;
  auto valid = core::json::parse(core::json::quote(name));  // invalid UTF-8 becomes U+FFFD on quoting
  return valid && valid->get<std::string>() == name;
}

int64_t elapsed_ms(const core::Clock& clock, core::Clock::MonoTime start) {
  // Measured on the monotonic clock, so a change of the wall clock during a migration does not
  // distort it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - start).count();
}

// The batch rule: from lower bound `lower` (exclusive), the end key of the next batch of at most
// 64 rows and about 16 MiB, or nothing when no row is left.
Expected<std::optional<std::pair<int64_t, int64_t>>> next_batch(Steps& steps, Connection& conn,
                                                                 std::string_view size_sql, int64_t lower) {
  Statement sizes = SQL(steps, conn.prepare_cached(size_sql));
  SQL(steps, sizes.bind_int64(1, lower));
  SQL(steps, sizes.bind_int64(2, kBatchRows));
  // The first row is accepted whatever its size, so a single row above 16 MiB forms a batch of its
  // own and the loop always moves forward.
  std::optional<int64_t> first;
  int64_t end = 0;
  int64_t total = 0;
  bool closed = false;
  while (SQL(steps, sizes.step())) {
    int64_t key = sizes.int64(0);
    int64_t size = std::max<int64_t>(0, sizes.int64(1));
    if (!first) {
      first = key;
      end = key;
      total = size;
      continue;
    }
    // Once closed, a batch stays closed even if a later row would fit, because the result is one
    // unbroken key range. With keys 1, 2, 3, 4 of 10, 5, 4 and 1 MiB, key 3 would make 19 MiB, so
    // the batch is 1 to 2 and key 4 waits as well.
    if (closed) continue;
    if (total + size <= kBatchBytes) {
      total += size;
      end = key;
    } else {
      closed = true;
    }
  }
  if (!first) return std::optional<std::pair<int64_t, int64_t>>();
  return std::optional<std::pair<int64_t, int64_t>>(std::pair{*first, end});
}

// What the migration must leave alone, taken before and after and compared as a whole. A table
// that does not exist has no entry, so one that disappears in between shows up as a difference
// too.
struct SideTableSnapshot {
  std::vector<std::pair<std::string, int64_t>> counts;
  std::optional<std::pair<int64_t, int64_t>> lifecycle;
  bool operator==(const SideTableSnapshot&) const = default;
};

Expected<SideTableSnapshot> side_table_snapshot(Steps& steps, Connection& conn) {
  static constexpr std::string_view kTables[] = {"cloud_conversations", "cloud_messages",  "cloud_runs",
                                                 "cloud_audio_runs",    "cloud_index_state", "cloud_index_generations",
                                                 "cloud_index_chunks",  "cloud_index_runs",  "trash_merge_edges"};
  SideTableSnapshot snap;
  for (std::string_view t : kTables) {
    if (!SQL(steps, table_exists(conn, t))) continue;
    int64_t n = SQL(steps, conn.query_int64("SELECT COUNT(*) FROM " + std::string(t)));
    snap.counts.emplace_back(std::string(t), n);
  }
  if (SQL(steps, table_exists(conn, "cloud_memo_lifecycle"))) {
    // SUM over an empty table is NULL, which COALESCE turns into 0. The generation sum also
    // catches changes that leave the row count the same.
    Statement st = SQL(steps, conn.prepare("SELECT COUNT(*), COALESCE(SUM(generation), 0) FROM cloud_memo_lifecycle"));
    if (SQL(steps, st.step())) snap.lifecycle = std::pair{st.int64(0), st.int64(1)};
  }
  return snap;
}

// Fills seven consecutive parameters starting at `first`. Their order must match the column lists
// in migrate_record: there they are ?4 to ?10 when seq is bound and ?3 to ?9 when it is not.
core::Status bind_projection(Statement& st, int first, const MemoProjection& p) {
  auto opt_int = [&](int i, const std::optional<int64_t>& v) { return v ? st.bind_int64(i, *v) : st.bind_null(i); };
  auto opt_text = [&](int i, const std::optional<std::string>& v) { return v ? st.bind_text(i, *v) : st.bind_null(i); };
  TRY(opt_int(first, p.segment_count));
  TRY(st.bind_text(first + 1, p.speaker_ids_json));
  TRY(opt_text(first + 2, p.asr_profile));
  TRY(opt_int(first + 3, p.has_speaker_turns));
  TRY(st.bind_int64(first + 4, p.timing_validation_stale));
  TRY(opt_text(first + 5, p.translation_source_hash));
  TRY(opt_text(first + 6, p.translation_source_hash_projected));
  return {};
}

// seq is not in the list, so a memo that is overwritten keeps the position it had.
constexpr std::string_view kUpsertSet =
    " ON CONFLICT(id) DO UPDATE SET meta_json = excluded.meta_json, segment_count = excluded.segment_count,"
    " speaker_ids_json = excluded.speaker_ids_json, asr_profile = excluded.asr_profile,"
    " has_speaker_turns = excluded.has_speaker_turns, timing_validation_stale = excluded.timing_validation_stale,"
    " translation_source_hash = excluded.translation_source_hash,"
    " translation_source_hash_projected = excluded.translation_source_hash_projected";

// Each source row raises exactly one of the three counters, and run_migration relies on that when
// it compares their sum with the source count.
struct RunState {
  int32_t version = 0;
  // True only for a version 0 file whose memo_meta is empty; it allows old rowids to be reused and
  // the comparison with existing memos to be left out.
  bool fresh = false;
  uint64_t migrated = 0;
  uint64_t quarantined = 0;
  uint64_t skipped = 0;
  std::vector<std::string> written_ids;  // kept only when edges are rebuilt (version 1)
};

Expected<void> migrate_record(Steps& steps, Connection& conn, RunState& run, int64_t rowid, const std::string& id,
                              std::string_view payload) {
  STEP(steps, "record");
  std::optional<Value> parsed = parse_json_lenient(payload);
  if (!parsed || !parsed->is_object()) {
    // Text that does not parse, or parses to something other than an object, is kept as it was in
    // memo_quarantine. This counts as handled: the run goes on, and the batch delete then removes
    // the row from `records`.
    Statement q = SQL(steps, conn.prepare_cached(
                                 "INSERT OR REPLACE INTO memo_quarantine(id, raw_payload, reason, quarantined_at) "
                                 "VALUES (?1, ?2, ?3, ?4)"));
    SQL(steps, q.bind_text(1, id));
    SQL(steps, q.bind_text(2, payload));
    SQL(steps, q.bind_text(3, "corrupt_json"));
    SQL(steps, q.bind_text(4, now_rfc3339()));
    SQL(steps, q.execute());
    ++run.quarantined;
    return {};
  }
  Value memo = std::move(*parsed);
  // The row's id column wins over whatever id the payload carries.
  memo["id"] = id;
  strip_derived_memo_fields(memo);

  if (!run.fresh) {
    // memo_meta may already hold this memo, perhaps edited since. It is replaced only by a
    // strictly newer record; on equal times the existing memo stays. An updated_at that is not
    // text is read as an empty string.
    Statement existing = SQL(steps, conn.prepare_cached(
        "SELECT CASE WHEN typeof(updated_at) = 'text' THEN updated_at END FROM memo_meta WHERE id = ?1"));
    SQL(steps, existing.bind_text(1, id));
    if (SQL(steps, existing.step())) {
      std::string existing_time = existing.is_null(0) ? std::string() : existing.text(0);
      auto it = memo.find("updated_at");
      std::string record_time = it != memo.end() && it->is_string() ? it->get<std::string>() : std::string();
      if (!record_is_newer(record_time, existing_time)) {
        ++run.skipped;
        return {};
      }
    }
    // No id is lost by collecting them inside this branch, since `fresh` is never set for version
    // 1.
    if (run.version >= 1) run.written_ids.push_back(id);
  }

  // The projection must be taken first, because split_memo is handed the memo by move.
  MemoProjection projection = memo_projection(memo);
  MemoParts parts = split_memo(std::move(memo));
  const std::string meta_text = core::json::write_compact(parts.meta);
  const std::string body_text = core::json::write_compact(parts.body);

  // A fresh table takes the old rowid as seq, which preserves the order of the memos. Otherwise
  // seq is left out, because rows already present have seq values of their own.
  std::string insert = run.fresh
      ? "INSERT INTO memo_meta(seq, id, meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, "
        "timing_validation_stale, translation_source_hash, translation_source_hash_projected) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
      : "INSERT INTO memo_meta(id, meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, "
        "timing_validation_stale, translation_source_hash, translation_source_hash_projected) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  insert += kUpsertSet;
  Statement meta = SQL(steps, conn.prepare_cached(insert));
  // `at` ends on the first projection parameter: 4 with seq bound, 3 without.
  int at = 1;
  if (run.fresh) SQL(steps, meta.bind_int64(at++, rowid));
  SQL(steps, meta.bind_text(at++, id));
  SQL(steps, meta.bind_text(at++, meta_text));
  SQL(steps, bind_projection(meta, at, projection));
  SQL(steps, meta.execute());

  Statement body = SQL(steps, conn.prepare_cached(
      "INSERT INTO memo_bodies(memo_id, body_json) VALUES (?1, ?2) "
      "ON CONFLICT(memo_id) DO UPDATE SET body_json = excluded.body_json"));
  SQL(steps, body.bind_text(1, id));
  SQL(steps, body.bind_text(2, body_text));
  SQL(steps, body.execute());
  ++run.migrated;
  return {};
}

// Returns with the transaction still open when a step fails; migrate_v0_to_v1 does the rollback,
// so call it through that function.
Expected<MigrationCounts> run_migration(Steps& steps, Connection& conn, int32_t version) {
  STEP(steps, "begin");
  // IMMEDIATE takes the write lock at once, so no other connection can change the rows between the
  // counts, the snapshots and the copy.
  SQL(steps, conn.exec("BEGIN IMMEDIATE"));
  STEP(steps, "tables");
  // Tables are created before the first snapshot; a table added after it would look like a change
  // to the side tables.
  SQL(steps, conn.exec(kTableBatch));
  STEP(steps, "snapshot_before");
  SideTableSnapshot before = TRY(side_table_snapshot(steps, conn));
  STEP(steps, "drop_legacy");
  SQL(steps, conn.exec(kDropLegacyObjectsBatch));
  STEP(steps, "count_source");
  // Counted before any row is deleted, as the number that the tally at the end must reach.
  const int64_t source = SQL(steps, conn.query_int64("SELECT COUNT(*) FROM records WHERE kind = 'memo'"));

  RunState run;
  run.version = version;
  if (version == 0) {
    STEP(steps, "count_meta");
    run.fresh = SQL(steps, conn.query_int64("SELECT COUNT(*) FROM memo_meta")) == 0;
  }

  // SQLite rowids may be zero or negative, so the scan does not start at 0.
  int64_t lower = std::numeric_limits<int64_t>::min();
  for (;;) {
    STEP(steps, "batch");
    auto batch = TRY(next_batch(steps, conn,
                                "SELECT rowid, length(CAST(payload AS BLOB)) FROM records WHERE kind = 'memo' "
                                "AND rowid > ?1 ORDER BY rowid ASC LIMIT ?2",
                                lower));
    if (!batch) break;
    auto [first, last] = *batch;
    {
      // The bounds are lower (exclusive) to last (inclusive), the same rows next_batch measured.
      // The block finishes this read before the delete below touches the table.
      Statement rows = SQL(steps, conn.prepare_cached(
          "SELECT rowid, id, payload FROM records WHERE kind = 'memo' AND rowid > ?1 AND rowid <= ?2 "
          "ORDER BY rowid ASC"));
      SQL(steps, rows.bind_int64(1, lower));
      SQL(steps, rows.bind_int64(2, last));
      while (SQL(steps, rows.step())) {
        int64_t rowid = rows.int64(0);
        std::string id = rows.text(1);
        // The payload is a view into the current row and is valid only until the next step, so
        // migrate_record has to finish with it before returning.
        TRY(migrate_record(steps, conn, run, rowid, id, rows.text_view(2)));
      }
    }
    STEP(steps, "delete_batch");
    // The next batch is found by key and not by offset, so deleting these rows does not shift it.
    // With rowids 3, 7 and 9 in one batch, 3 to 9 are deleted and the scan goes on above 9.
    Statement del = SQL(steps, conn.prepare_cached(
        "DELETE FROM records WHERE kind = 'memo' AND rowid >= ?1 AND rowid <= ?2"));
    SQL(steps, del.bind_int64(1, first));
    SQL(steps, del.bind_int64(2, last));
    SQL(steps, del.execute());
    lower = last;
  }

  STEP(steps, "indexes");
  SQL(steps, conn.exec(kIndexBatch));
  STEP(steps, "count_remaining");
  const int64_t remaining = SQL(steps, conn.query_int64("SELECT COUNT(*) FROM records WHERE kind = 'memo'"));
  STEP(steps, "snapshot_after");
  SideTableSnapshot after = TRY(side_table_snapshot(steps, conn));
  // For example, 10 source rows may end as 7 migrated, 1 quarantined and 2 skipped.
  const uint64_t accounted = run.migrated + run.quarantined + run.skipped;
  // The sign of `source` is tested before its cast to unsigned. A mismatch fails the whole run,
  // and the rollback puts the deleted records back.
  if (remaining != 0 || source < 0 || accounted != static_cast<uint64_t>(source) || !(after == before)) {
    return Failure(DatabaseOpenError::migration_failed(
        "invariant_mismatch",
        fmt::format("Migration invariant check failed (remaining={}, migrated={}, quarantined={}, skipped={}, "
                    "source={})",
                    remaining, run.migrated, run.quarantined, run.skipped, source)));
  }

  // This has to follow the second snapshot, because trash_merge_edges is one of the tables
  // compared there. Edges of rewritten memos are dropped first, so links that their new version no
  // longer has do not survive.
  if (version >= 1 && SQL(steps, table_exists(conn, "trash_merge_edges"))) {
    STEP(steps, "merge_edges");
    for (const std::string& id : run.written_ids) {
      Statement del = SQL(steps, conn.prepare_cached("DELETE FROM trash_merge_edges WHERE owner = ?1"));
      SQL(steps, del.bind_text(1, id));
      SQL(steps, del.execute());
    }
    // The CASE yields NULL for malformed JSON, and json_each gives no rows for NULL; without it
    // one bad row would make json_extract fail the migration.
    SQL(steps, conn.exec(
        "INSERT OR IGNORE INTO trash_merge_edges SELECT m.id, link.value->>'memo_id' FROM memo_meta AS m, "
        "json_each(CASE WHEN json_valid(m.meta_json) THEN json_extract(m.meta_json,'$.merge_sources') END) AS link "
        "WHERE link.type='object' AND link.value->>'memo_id' IS NOT NULL;"));
  }

  STEP(steps, "healthy_opens");
  // The insert below names this column, so it has to exist by then.
  SQL(steps, ensure_healthy_opens_column(conn));
  STEP(steps, "schema_row");
  {
    // When the version row is already there, applied_at keeps its first value but the open count
    // starts again at 0, so record_healthy_open waits for new opens before it prunes.
    Statement row = SQL(steps, conn.prepare(
        "INSERT INTO schema_migrations(version, applied_at, app_version, healthy_opens) VALUES (?1, ?2, ?3, 0) "
        "ON CONFLICT(version) DO UPDATE SET healthy_opens = 0"));
    SQL(steps, row.bind_int64(1, kCurrentSchemaVersion));
    SQL(steps, row.bind_text(2, now_rfc3339()));
    SQL(steps, row.bind_text(3, kAppVersion));
    SQL(steps, row.execute());
  }
  STEP(steps, "user_version");
  // The version changes in the same transaction as the rows, so a rollback also restores the old
  // version and the next open tries again.
  SQL(steps, set_schema_version(conn));
  STEP(steps, "commit");
  SQL(steps, conn.exec("COMMIT"));
  return MigrationCounts{run.migrated, run.quarantined};
}

// Adds translation_source_hash_projected to version-1 files made before it existed.
Expected<void> upgrade_columns(Connection& conn, const std::vector<std::string>& columns) {
  // The column's presence is the only mark that the upgrade is done, which is why adding and
  // filling it below share one transaction: a failure removes the column again and the next open
  // repeats the work.
  if (contains_text(columns, "translation_source_hash_projected")) return {};
  for (std::string_view c : kMemoMetaColumns) {
    if (c != "translation_source_hash_projected" && !contains_text(columns, c)) return {};  // the check refuses it
  }
  Steps steps(conn, "storage.upgrade_column.");
  // The queries below need a join only if bodies are stored apart, so this is settled before the
  // transaction begins.
  auto with_bodies = table_exists(conn, "memo_bodies");
  if (!with_bodies) return Failure(error_from_sqlite(with_bodies.error(), conn.last_error_code()));

  return in_transaction(steps, conn, [&]() -> Expected<void> {
    STEP(steps, "alter");
    SQL(steps, conn.exec("ALTER TABLE memo_meta ADD COLUMN translation_source_hash_projected TEXT;"));
    // next_batch expects this shape: the key and the size as columns, the exclusive lower bound as
    // ?1 and the row limit as ?2. The LEFT JOIN keeps memos that have no body.
    const std::string_view size_sql =
        *with_bodies ? "SELECT m.seq, length(CAST(m.meta_json AS BLOB)) + COALESCE(length(CAST(b.body_json AS BLOB)), 0) "
                       "FROM memo_meta AS m LEFT JOIN memo_bodies AS b ON b.memo_id = m.id WHERE m.seq > ?1 "
                       "ORDER BY m.seq ASC LIMIT ?2"
                     : "SELECT seq, length(CAST(meta_json AS BLOB)) FROM memo_meta WHERE seq > ?1 "
                       "ORDER BY seq ASC LIMIT ?2";
    const std::string_view row_sql =
        *with_bodies ? "SELECT m.seq, m.id, m.meta_json, b.body_json FROM memo_meta AS m LEFT JOIN memo_bodies AS b "
                       "ON b.memo_id = m.id WHERE m.seq > ?1 AND m.seq <= ?2 ORDER BY m.seq ASC"
                     : "SELECT seq, id, meta_json, NULL FROM memo_meta WHERE seq > ?1 AND seq <= ?2 ORDER BY seq ASC";
    int64_t lower = 0;
    for (;;) {
      STEP(steps, "batch");
      auto batch = TRY(next_batch(steps, conn, size_sql, lower));
      if (!batch) break;
      const int64_t last = batch->second;
      Statement rows = SQL(steps, conn.prepare_cached(row_sql));
      SQL(steps, rows.bind_int64(1, lower));
      SQL(steps, rows.bind_int64(2, last));
      while (SQL(steps, rows.step())) {
        std::optional<Value> meta = parse_json_lenient(rows.text_view(2));
        // A memo whose JSON cannot be read keeps NULL in the new column and does not stop the
        // upgrade.
        if (!meta) continue;
        std::optional<Value> body_value;
        if (!rows.is_null(3)) body_value = parse_json_lenient(rows.text_view(3));
        MemoProjection p = memo_projection(merge_memo_parts(std::move(*meta), std::move(body_value), false));
        if (!p.translation_source_hash_projected) continue;
        // Changes neither seq nor id, so the rows still to be read keep their place in the scan.
        Statement up = SQL(steps, conn.prepare_cached(
            "UPDATE memo_meta SET translation_source_hash_projected = ?1 WHERE id = ?2"));
        SQL(steps, up.bind_text(1, *p.translation_source_hash_projected));
        SQL(steps, up.bind_text(2, rows.text_view(1)));
        SQL(steps, up.execute());
      }
      lower = last;
    }
    return {};
  });
}

Expected<void> create_new_file(Connection& conn) {
  Steps steps(conn, "storage.create.");
  // Tables, indexes and version are committed together, so an interrupted creation does not leave
  // a file that claims a version it lacks the tables for.
  return in_transaction(steps, conn, [&]() -> Expected<void> {
    STEP(steps, "schema");
    SQL(steps, conn.exec(kTableBatch));
    SQL(steps, conn.exec(kIndexBatch));
    SQL(steps, record_schema_version(conn));
    SQL(steps, set_schema_version(conn));
    return {};
  });
}

#undef STEP
#undef SQL

// For failures found before a migration run has started, when there is no operation id, stage or
// elapsed time to report.
void record_finished_failed(int32_t schema, const std::string& reason) {
  runtime_journal::record("workspace", "database_migration_finished",
                          {{"schema", schema}, {"outcome", "failed"}, {"reason_code", reason}});
}

}  // namespace

uint64_t required_backup_space(uint64_t bytes) {
  // Dividing the limit by 3 tests for overflow without causing it; such sizes saturate.
  uint64_t tripled = bytes > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max()
                                                                       : bytes * 3;
  // Exactly 1,048,576 bytes still gets the small margin: 3,145,728 + 4,194,304 = 7,340,032. At
  // 2,097,152 bytes the need is 6,291,456 + 16,777,216 = 23,068,672.
  uint64_t margin = bytes > 1'048'576 ? 16'777'216 : 4'194'304;
  return core::sat_add(tripled, margin);
}

std::optional<uint64_t> statvfs_free_space(const fs::path& dir) {
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

bool record_is_newer(std::string_view record_time, std::string_view existing_time) {
  auto a = core::parse_rfc3339(record_time);
  auto b = core::parse_rfc3339(existing_time);
  // Comparing instants respects offsets: on the same day 08:00+02:00 is 06:00Z and thus older than
  // 07:00Z, though its text sorts later. If either side does not parse, both are compared as text,
  // so any text beats an empty one.
  if (a && b) return *a > *b;
  return record_time > existing_time;
}

// `version` is the one read from the file; it decides whether a fresh copy is possible and whether
// merge edges are rebuilt.
std::expected<MigrationCounts, DatabaseOpenError> migrate_v0_to_v1(Connection& conn, int32_t version) {
  Steps steps(conn, "storage.migrate.");
  auto result = run_migration(steps, conn, version);
  if (!result) rollback_quietly(conn);
  return result;
}

OpenResult open_or_migrate(const fs::path& dir, Connection& conn, const MigrationEnv& env) {
  const core::Clock& clock = env.clock ? *env.clock : core::real_clock();
  const bool disk = on_disk(conn);
  // A backup cut short by a crash may have left these behind, and an open that needs no migration
  // would not reach the cleanup in backup_database.
  if (disk) remove_backup_temp_files(dir);

  auto version_read = conn.query_int64("PRAGMA user_version");
  if (!version_read) return Failure(error_from_sqlite(version_read.error(), conn.last_error_code()));
  const int32_t v = static_cast<int32_t>(*version_read);

  // Refused before any statement writes to the database, so a file of a later schema stays as it
  // is.
  if (v >= 2) {
    runtime_journal::record("workspace", "database_schema_unsupported",
                            {{"schema", v}, {"outcome", "failed"}, {"reason_code", "schema_too_new"}});
    return Failure(DatabaseOpenError::schema_too_new(v));
  }
  if (v < 0) {
    // The journal gets 0 in place of the negative number; the real value is in the error message.
    runtime_journal::record("workspace", "database_schema_unsupported",
                            {{"schema", 0}, {"outcome", "failed"}, {"reason_code", "schema_mismatch"}});
    return Failure(DatabaseOpenError::migration_failed("schema_mismatch",
                                                       fmt::format("Unsupported negative schema version {}", v)));
  }

  auto meta_exists = table_exists(conn, "memo_meta");
  if (!meta_exists) return Failure(error_from_sqlite(meta_exists.error(), conn.last_error_code()));
  if (*meta_exists) {
    auto columns = column_names(conn, "PRAGMA table_xinfo(memo_meta)");
    if (columns) {
      if (auto up = upgrade_columns(conn, *columns); !up) {
        record_finished_failed(v, up.error().reason_code);
        return Failure(up.error());
      }
      // Read again because the upgrade may have added a column. The test below covers a failure of
      // either read.
      columns = column_names(conn, "PRAGMA table_xinfo(memo_meta)");
    }
    if (!columns) {
      record_finished_failed(v, "schema_mismatch");
      return Failure(DatabaseOpenError::migration_failed("schema_mismatch", columns.error().message));
    }
    for (std::string_view c : kMemoMetaColumns) {
      if (!contains_text(*columns, c)) {
        record_finished_failed(v, "schema_mismatch");
        return Failure(DatabaseOpenError::migration_failed(
            "schema_mismatch", fmt::format("memo_meta is missing expected column '{}'", c)));
      }
    }
  }

  // `total` counts records of every kind, `legacy` only memos. A version 0 file holding only other
  // kinds therefore still goes through the migration, with a source count of 0.
  int64_t total = 0;
  int64_t legacy = 0;
  {
    auto records_exist = table_exists(conn, "records");
    if (!records_exist) return Failure(error_from_sqlite(records_exist.error(), conn.last_error_code()));
    if (*records_exist) {
      auto t = conn.query_int64("SELECT COUNT(*) FROM records");
      if (!t) return Failure(error_from_sqlite(t.error(), conn.last_error_code()));
      auto l = conn.query_int64("SELECT COUNT(*) FROM records WHERE kind = 'memo'");
      if (!l) return Failure(error_from_sqlite(l.error(), conn.last_error_code()));
      total = *t;
      legacy = *l;
    }
  }

  // Version 1 with memo rows left in `records` falls through to a residual recovery run.
  if (v == 1 && legacy == 0) {
    if (auto st = ensure_core_schema(conn); !st) {
      return Failure(DatabaseOpenError::migration_failed("migration_failed", st.error().message));
    }
    return OpenOutcome{false};
  }
  if (v == 0 && total == 0) {
    TRY(create_new_file(conn));
    return OpenOutcome{false};
  }

  // A migration run.
  const std::string stage = v == 0 ? "v0_to_v1" : "residual_recovery";
  // The two kinds of run use separate backup names, so a residual recovery does not overwrite the
  // backup taken before the first migration.
  const std::string_view backup_name = v == 0 ? kPreV1Backup : kResidualBackup;
  const std::string_view backup_temp = v == 0 ? kPreV1BackupTemp : kResidualBackupTemp;
  const std::string operation_id = core::new_uuid_v4();
  const auto start = clock.mono_now();
  const uint64_t bytes = disk ? database_bytes(dir) : 0;
  runtime_journal::record("workspace", "database_migration_started",
                          {{"operation_id", operation_id},
                           {"schema", v},
                           {"stage", stage},
                           {"count", std::max<int64_t>(0, legacy)},
                           {"bytes", bytes}});
  auto finished_failed = [&](const std::string& reason) {
    runtime_journal::record("workspace", "database_migration_finished",
                            {{"operation_id", operation_id},
                             {"schema", v},
                             {"stage", stage},
                             {"bytes", bytes},
                             {"elapsed_ms", elapsed_ms(clock, start)},
                             {"outcome", "failed"},
                             {"reason_code", reason}});
  };

  if (disk) {
    const uint64_t required = required_backup_space(bytes);
    auto available = env.free_space ? env.free_space(dir) : statvfs_free_space(dir);
    // If the free space cannot be determined, the run goes ahead and a full disk is reported by
    // the backup itself.
    if (available && *available < required) {
      finished_failed("disk_full");
      return Failure(DatabaseOpenError::migration_failed(
          "disk_full",
          fmt::format("Need {} bytes free for migration backup, only {} available", required, *available)));
    }
    // Must be complete before the migration begins: a failure here ends the open with `records`
    // untouched.
    if (auto b = backup_database(dir, conn, backup_temp, backup_name, clock); !b) {
      std::string reason = backup_failure_reason(b.error());
      finished_failed(reason);
      return Failure(DatabaseOpenError::migration_failed(reason, b.error().message));
    }
  }

  auto counts = migrate_v0_to_v1(conn, v);
  const int64_t elapsed = elapsed_ms(clock, start);
  if (!counts) {
    DatabaseOpenError error = counts.error();
    runtime_journal::record("workspace", "database_migration_finished",
                            {{"operation_id", operation_id},
                             {"schema", v},
                             {"stage", stage},
                             {"bytes", bytes},
                             {"elapsed_ms", elapsed},
                             {"outcome", "failed"},
                             {"reason_code", error.reason_code}});
    // Names the backup only when one was made, so the caller can point to it.
    if (disk) error.backup = std::string(backup_name);
    return Failure(std::move(error));
  }
  // Moves the write-ahead log into the main file and cuts the log to zero length. The migration is
  // already committed, so a failure here is ignored.
  if (disk) (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  runtime_journal::record("workspace", "database_migration_finished",
                          {{"operation_id", operation_id},
                           {"schema", 1},
                           {"stage", stage},
                           {"count", counts->migrated},
                           {"bytes", bytes},
                           {"elapsed_ms", elapsed},
                           {"outcome", "success"},
                           {"reason_code", counts->quarantined == 0 ? "complete" : "quarantined"}});
  // True tells the caller that a migration ran; the other successful paths return false.
  return OpenOutcome{true};
}

}  // namespace storage
