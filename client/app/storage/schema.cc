/*
 * Holds the SQL of the core schema in batches, with helpers that run it on a given connection. No
 * helper opens a transaction, so a caller that needs tables, indexes and version to appear
 * together must wrap the calls in one; SQLite rolls back schema changes and user_version alike.
 * The version is stored twice, in user_version and as a row of schema_migrations, by two separate
 * functions. The table batch has to run before the functions that touch schema_migrations.
 */
#include "storage/schema.h"

#include <string>

#include <fmt/format.h>

#include "core/time.h"

namespace storage {

// The generated columns of memo_meta are VIRTUAL: they are computed from meta_json and cannot be
// written, so a change of status or folder goes through the JSON. A key missing from the JSON
// reads as NULL. The cascade from memo_meta to memo_bodies works only on connections that have
// foreign_keys switched on.
const std::string_view kTableBatch = R"sql(
CREATE TABLE IF NOT EXISTS records (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL,
  app_version TEXT NOT NULL,
  healthy_opens INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memo_quarantine (
  id TEXT PRIMARY KEY,
  raw_payload TEXT NOT NULL,
  reason TEXT NOT NULL,
  quarantined_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memo_meta (
  seq INTEGER PRIMARY KEY,
  id TEXT UNIQUE NOT NULL,
  meta_json TEXT NOT NULL,
  purging GENERATED ALWAYS AS (json_extract(meta_json, '$.purging')) VIRTUAL,
  deleted_at GENERATED ALWAYS AS (json_extract(meta_json, '$.deleted_at')) VIRTUAL,
  status GENERATED ALWAYS AS (json_extract(meta_json, '$.status')) VIRTUAL,
  folder_id GENERATED ALWAYS AS (json_extract(meta_json, '$.folder_id')) VIRTUAL,
  source_name GENERATED ALWAYS AS (json_extract(meta_json, '$.source_name')) VIRTUAL,
  recorder_device_id GENERATED ALWAYS AS (json_extract(meta_json, '$.recorder_device_id')) VIRTUAL,
  recorder_source_identity GENERATED ALWAYS AS (json_extract(meta_json, '$.recorder_source_identity')) VIRTUAL,
  recorder_source_sha256 GENERATED ALWAYS AS (json_extract(meta_json, '$.recorder_source_sha256')) VIRTUAL,
  updated_at GENERATED ALWAYS AS (json_extract(meta_json, '$.updated_at')) VIRTUAL,
  created_at GENERATED ALWAYS AS (json_extract(meta_json, '$.created_at')) VIRTUAL,
  segment_count INTEGER,
  speaker_ids_json TEXT,
  asr_profile TEXT,
  has_speaker_turns INTEGER,
  timing_validation_stale INTEGER NOT NULL DEFAULT 0,
  translation_source_hash TEXT,
  translation_source_hash_projected TEXT
);
CREATE TABLE IF NOT EXISTS memo_bodies (
  memo_id TEXT PRIMARY KEY REFERENCES memo_meta(id) ON DELETE CASCADE,
  body_json TEXT NOT NULL
);
)sql";

// `purging IS NOT 1` is also true for NULL, so a memo whose JSON has no purging key counts as
// live; `purging != 1` would drop it. JSON true is extracted as 1. SQLite uses a partial index
// only when the query's WHERE clause implies the index's condition, so queries should repeat these
// terms. The json_valid term keeps translation rows with malformed payloads out of the index,
// where json_extract would otherwise make their insert fail.
const std::string_view kIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_memo_meta_live_seq ON memo_meta(seq DESC) WHERE purging IS NOT 1;
CREATE INDEX IF NOT EXISTS idx_memo_meta_recent_live ON memo_meta(created_at DESC, seq DESC)
  WHERE purging IS NOT 1 AND deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_memo_meta_purging ON memo_meta(seq) WHERE purging = 1;
CREATE INDEX IF NOT EXISTS idx_memo_meta_deleted ON memo_meta(deleted_at, seq) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memo_meta_source_name ON memo_meta(source_name) WHERE source_name IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memo_meta_recorder_backup
  ON memo_meta(recorder_source_identity, recorder_source_sha256)
  WHERE purging IS NOT 1 AND deleted_at IS NULL AND recorder_source_identity IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memo_meta_recorder_device ON memo_meta(recorder_device_id, folder_id)
  WHERE purging IS NOT 1 AND recorder_device_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_memo_meta_folder_live ON memo_meta(folder_id)
  WHERE deleted_at IS NULL AND purging IS NOT 1;
CREATE INDEX IF NOT EXISTS idx_records_translation_memo ON records(json_extract(payload, '$.memo_id'))
  WHERE kind = 'translation' AND json_valid(payload);
)sql";

// Each statement tolerates a missing object, so the batch can run on a file that has some, all or
// none of them, and can be repeated.
const std::string_view kDropLegacyObjectsBatch = R"sql(
DROP INDEX IF EXISTS trash_pending;
DROP VIEW IF EXISTS trash_memo_lineage;
DROP TRIGGER IF EXISTS trash_merge_insert;
DROP TRIGGER IF EXISTS trash_merge_update;
DROP TRIGGER IF EXISTS trash_merge_delete;
DROP TRIGGER IF EXISTS cloud_memo_insert;
DROP TRIGGER IF EXISTS cloud_memo_trash;
DROP TRIGGER IF EXISTS cloud_memo_generation_delete;
DROP TRIGGER IF EXISTS cloud_memo_delete;
DROP TRIGGER IF EXISTS cloud_audio_delete;
DROP TRIGGER IF EXISTS cloud_audio_trash;
DROP TRIGGER IF EXISTS cloud_index_delete;
DROP TRIGGER IF EXISTS cloud_index_trash;
DROP VIEW IF EXISTS v1_trash_memo_lineage;
DROP TRIGGER IF EXISTS v1_trash_merge_insert;
DROP TRIGGER IF EXISTS v1_trash_merge_update;
DROP TRIGGER IF EXISTS v1_trash_merge_delete;
DROP TRIGGER IF EXISTS v1_cloud_memo_insert;
DROP TRIGGER IF EXISTS v1_cloud_memo_trash;
DROP TRIGGER IF EXISTS v1_cloud_memo_generation_delete;
DROP TRIGGER IF EXISTS v1_cloud_memo_delete;
DROP TRIGGER IF EXISTS v1_cloud_audio_delete;
DROP TRIGGER IF EXISTS v1_cloud_audio_trash;
DROP TRIGGER IF EXISTS v1_cloud_index_delete;
DROP TRIGGER IF EXISTS v1_cloud_index_trash;
)sql";

// Tables come first because every index names one of them, and a failure there skips the index
// batch.
core::Status ensure_core_schema(Connection& conn) {
  TRY(conn.exec(kTableBatch));
  return conn.exec(kIndexBatch);
}

core::Status ensure_healthy_opens_column(Connection& conn) {
  Statement info = TRY(conn.prepare("PRAGMA table_info(schema_migrations)"));
  int name_col = -1;
  for (int i = 0; i < info.column_count(); ++i)
    if (info.column_name(i) == "name") name_col = i;
  bool present = false;
  while (TRY(info.step())) {
    if (name_col >= 0 && info.text_view(name_col) == "healthy_opens") present = true;
  }
  if (present) return {};
  // SQLite accepts a NOT NULL column on an existing table only with a non-NULL default; existing
  // rows then read as 0.
  return conn.exec("ALTER TABLE schema_migrations ADD COLUMN healthy_opens INTEGER NOT NULL DEFAULT 0;");
}

core::Status set_schema_version(Connection& conn) {
  return conn.exec(fmt::format("PRAGMA user_version = {};", kCurrentSchemaVersion));
}

// A repeated call keeps the first applied_at and app_version. The insert leaves out healthy_opens,
// so a new row starts at 0.
core::Status record_schema_version(Connection& conn) {
  Statement st = TRY(conn.prepare(
      "INSERT OR IGNORE INTO schema_migrations(version, applied_at, app_version) VALUES (?1, ?2, ?3)"));
  TRY(st.bind_int64(1, kCurrentSchemaVersion));
  TRY(st.bind_text(2, now_rfc3339()));
  TRY(st.bind_text(3, kAppVersion));
  TRY(st.execute());
  return {};
}

}  // namespace storage
