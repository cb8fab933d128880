#include "translation/checkpoint.h"

#include <sqlite3.h>

namespace translation {

using core::json::Value;

// Keyed by its primary key alone, so an append writes one b-tree page, not a row page and an index
// page: half the log frames per segment, and half the log checkpoints with their flushes. A table
// made before with a row id serves the same statements.
core::Status ensure_checkpoint_table(storage::Connection& conn) {
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS translation_checkpoint_segments(translation_id TEXT NOT NULL,job_token TEXT NOT "
      "NULL,position INTEGER NOT NULL,segment TEXT NOT NULL,PRIMARY KEY(translation_id,job_token,position)) "
      "WITHOUT ROWID");
}

core::Result<std::vector<Value>> load_checkpoint_segments(storage::Connection& conn, std::string_view translation_id,
                                                          std::string_view token) {
  auto stmt = TRY(conn.prepare_cached(
      "SELECT segment FROM translation_checkpoint_segments WHERE translation_id=?1 AND job_token=?2 ORDER BY position"));
  TRY(stmt.bind_text(1, translation_id));
  TRY(stmt.bind_text(2, token));
  std::vector<Value> out;
  while (TRY(stmt.step())) {
    // A row that does not parse ends the usable run: the job redoes from there.
    auto segment = core::json::parse(stmt.text_view(0));
    if (!segment || !segment->is_object()) break;
    out.push_back(std::move(*segment));
  }
  return out;
}

namespace {

// One step of a kept statement: a job runs these around every segment's append, where parsing
// them afresh each time cost as much as the append's own commit.
core::Result<int64_t> checkpoint_pragma_value(storage::Connection& conn, std::string_view sql) {
  auto stmt = TRY(conn.prepare_cached(sql));
  if (!TRY(stmt.step())) return core::fail("Query returned no rows");
  return stmt.int64(0);
}

core::Status checkpoint_pragma_set(storage::Connection& conn, std::string_view sql) {
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY(stmt.execute());
  return {};
}

}  // namespace

core::Status append_checkpoint_segment(storage::Connection& conn, std::string_view translation_id, std::string_view token,
                                       int64_t position, const Value& segment, bool flush) {
  if (!flush && !conn.in_transaction()) {
    const int64_t level = TRY(checkpoint_pragma_value(conn, "PRAGMA synchronous"));
    if (level > 1) {
      TRY(checkpoint_pragma_set(conn, "PRAGMA synchronous=NORMAL"));
      auto appended = append_checkpoint_segment(conn, translation_id, token, position, segment, true);
      // FULL and EXTRA are the levels above NORMAL.
      auto restored =
          checkpoint_pragma_set(conn, level == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=EXTRA");
      TRY(appended);
      return restored;
    }
  }
  auto stmt = TRY(conn.prepare_cached(
      "INSERT OR REPLACE INTO translation_checkpoint_segments(translation_id,job_token,position,segment) "
      "VALUES(?1,?2,?3,?4)"));
  TRY(stmt.bind_text(1, translation_id));
  TRY(stmt.bind_text(2, token));
  TRY(stmt.bind_int64(3, position));
  TRY(stmt.bind_text(4, core::json::write_compact(segment)));
  TRY(stmt.execute());
  return {};
}

core::Status clear_checkpoint_segments(storage::Connection& conn, std::string_view translation_id) {
  auto stmt = TRY(conn.prepare_cached("DELETE FROM translation_checkpoint_segments WHERE translation_id=?1"));
  TRY(stmt.bind_text(1, translation_id));
  TRY(stmt.execute());
  return {};
}

Value with_checkpoint_segments(storage::Connection& conn, Value record) {
  if (!record.is_object() || !record.contains("work_checkpoint")) return record;
  Value& checkpoint = record["work_checkpoint"];
  if (!checkpoint.is_object() || !checkpoint.contains("job_token")) return record;
  auto id = core::json::as_string(core::json::member(record, "id"));
  if (!id) return record;
  auto rows = load_checkpoint_segments(conn, *id, core::json::write_compact(checkpoint["job_token"]));
  if (!rows || rows->empty()) return record;
  if (!checkpoint["segments"].is_array()) checkpoint["segments"] = Value::array();
  for (Value& row : *rows) checkpoint["segments"].push_back(std::move(row));
  return record;
}

int64_t DatabaseChangeWatch::other_connections_version(storage::Connection& conn) {
  auto version = checkpoint_pragma_value(conn, "PRAGMA data_version");
  return version ? *version : -1;
}

void DatabaseChangeWatch::note(storage::Connection& conn) {
  own_changes_ = sqlite3_total_changes64(conn.raw());
  data_version_ = other_connections_version(conn);
  noted_ = true;
}

bool DatabaseChangeWatch::unchanged(storage::Connection& conn) const {
  return noted_ && data_version_ >= 0 && sqlite3_total_changes64(conn.raw()) == own_changes_ &&
         other_connections_version(conn) == data_version_;
}

}  // namespace translation
