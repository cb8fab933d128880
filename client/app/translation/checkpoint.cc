/*
 * Reads and clears checkpoint rows kept in a separate table, and tells a caller whether the
 * database has changed since it last looked. Both row functions ask sqlite_master for the table
 * first, so a database without it gives an empty list or plain success instead of a prepare error.
 * The change watch stores two SQLite counters and compares them later, so both calls must use the
 * same connection.
 */
#include "translation/checkpoint.h"

#include <sqlite3.h>

namespace translation {

using core::json::Value;

namespace {

core::Result<bool> has_checkpoint_rows_table(storage::Connection& conn) {
  auto stmt = TRY(conn.prepare_cached(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name='translation_checkpoint_segments'"));
  return TRY(stmt.step());
}

// One step of a kept statement: the change watch runs it around every segment's checkpoint.
core::Result<int64_t> checkpoint_pragma_value(storage::Connection& conn, std::string_view sql) {
  auto stmt = TRY(conn.prepare_cached(sql));
  if (!TRY(stmt.step())) return core::fail("Query returned no rows");
  return stmt.int64(0);
}

}  // namespace

core::Result<std::vector<Value>> load_checkpoint_segments(storage::Connection& conn, std::string_view translation_id,
                                                          std::string_view token) {
  std::vector<Value> out;
  if (!TRY(has_checkpoint_rows_table(conn))) return out;
  auto stmt = TRY(conn.prepare_cached(
      "SELECT segment FROM translation_checkpoint_segments WHERE translation_id=?1 AND job_token=?2 ORDER BY position"));
  TRY(stmt.bind_text(1, translation_id));
  TRY(stmt.bind_text(2, token));
  while (TRY(stmt.step())) {
    // A row that does not parse ends the usable run: the job redoes from there.
    auto segment = core::json::parse(stmt.text_view(0));
    // Rows good, good, broken, good give two segments: run_job skips finished segments by count,
    // so a gap would shift the later ones.
    if (!segment || !segment->is_object()) break;
    out.push_back(std::move(*segment));
  }
  return out;
}

core::Status clear_checkpoint_segments(storage::Connection& conn, std::string_view translation_id) {
  if (!TRY(has_checkpoint_rows_table(conn))) return {};
  auto stmt = TRY(conn.prepare_cached("DELETE FROM translation_checkpoint_segments WHERE translation_id=?1"));
  TRY(stmt.bind_text(1, translation_id));
  TRY(stmt.execute());
  return {};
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
