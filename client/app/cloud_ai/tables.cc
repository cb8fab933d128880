/*
 * Keeps the cloud tables and guards run payloads against late writes. Triggers in the schema
 * invalidate open runs when a recording is trashed, and `write_run_payload` then refuses to
 * overwrite them. `create_tables` has to run first; it also uses `list_runs` and the guarded write
 * to close runs left open by an earlier session.
 */
#include "cloud_ai/tables.h"

#include "storage/sqlite.h"

namespace cloud_ai {

using core::json::Value;

namespace {

// An id's generation only rises: insert, trash, delete and insert again give 1, 2, 3 and 4,
// because the delete triggers leave the lifecycle row in place. Recordings that existed before the
// table start at 0. Since triggers use IF NOT EXISTS, editing a body here does not change a
// database that already has a trigger of that name.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS cloud_conversations(
  id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS cloud_conversations_memo ON cloud_conversations(memo_id);
CREATE TABLE IF NOT EXISTS cloud_messages(
  id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, memo_id TEXT NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL, execution TEXT NOT NULL, ordinal INTEGER NOT NULL, created_at TEXT NOT NULL,
  UNIQUE(conversation_id, ordinal));
CREATE INDEX IF NOT EXISTS cloud_messages_conversation ON cloud_messages(conversation_id, ordinal);
CREATE TABLE IF NOT EXISTS cloud_runs(
  id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, conversation_id TEXT NOT NULL, payload TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS cloud_runs_memo ON cloud_runs(memo_id);
CREATE TABLE IF NOT EXISTS cloud_memo_lifecycle(memo_id TEXT PRIMARY KEY, generation INTEGER NOT NULL);
INSERT OR IGNORE INTO cloud_memo_lifecycle(memo_id, generation) SELECT id, 0 FROM memo_meta;
CREATE TRIGGER IF NOT EXISTS v1_cloud_memo_insert AFTER INSERT ON memo_meta BEGIN
  INSERT INTO cloud_memo_lifecycle(memo_id, generation) VALUES(NEW.id, 1)
    ON CONFLICT(memo_id) DO UPDATE SET generation = generation + 1;
END;
CREATE TRIGGER IF NOT EXISTS v1_cloud_memo_trash AFTER UPDATE OF meta_json ON memo_meta
  WHEN json_extract(OLD.meta_json, '$.deleted_at') IS NULL AND json_extract(NEW.meta_json, '$.deleted_at') IS NOT NULL
BEGIN
  INSERT INTO cloud_memo_lifecycle(memo_id, generation) VALUES(NEW.id, 1)
    ON CONFLICT(memo_id) DO UPDATE SET generation = generation + 1;
  UPDATE cloud_runs SET payload = json_set(payload, '$.invalidated', json('true'), '$.status', 'cancelled')
    WHERE memo_id = NEW.id AND json_extract(payload, '$.status') IN ('submitted', 'running');
END;
CREATE TRIGGER IF NOT EXISTS v1_cloud_memo_generation_delete AFTER DELETE ON memo_meta BEGIN
  INSERT INTO cloud_memo_lifecycle(memo_id, generation) VALUES(OLD.id, 1)
    ON CONFLICT(memo_id) DO UPDATE SET generation = generation + 1;
END;
CREATE TRIGGER IF NOT EXISTS v1_cloud_memo_delete AFTER DELETE ON memo_meta BEGIN
  DELETE FROM cloud_messages WHERE memo_id = OLD.id;
  DELETE FROM cloud_conversations WHERE memo_id = OLD.id;
  DELETE FROM cloud_runs WHERE memo_id = OLD.id;
END;
)sql";

}  // namespace

core::Result<int64_t> write_run_payload(storage::Connection& conn, const Value& payload) {
  // The guard reads the stored payload, not the new one, so a stale "running" copy in memory
  // cannot undo a cancellation. COALESCE lets payloads without the field pass.
  storage::Statement st = TRY(conn.prepare_cached(
      "UPDATE cloud_runs SET payload=?2 WHERE id=?1 AND COALESCE(json_extract(payload,'$.invalidated'),0)=0"));
  TRY(st.bind_text(1, core::json::member_text(payload, "run_id")));
  TRY(st.bind_text(2, core::json::write_compact(payload)));
  TRY(st.execute());
  // Zero also results when no row has this run id.
  return conn.changes();
}

core::Status create_tables(storage::Connection& conn) {
  TRY(conn.exec(kSchema));
  // The list is fully loaded before the loop, so no read cursor is open while rows are updated.
  for (Value& payload : TRY(list_runs(conn, "", ""))) {
    if (!core::json::text_is(core::json::member(payload, "status"), "submitted") &&
        !core::json::text_is(core::json::member(payload, "status"), "running"))
      continue;
    payload["status"] = "interrupted";
    payload["error"] = kInterruptedText;
    // The row count is ignored: an invalidated run simply stays as it is.
    TRY(write_run_payload(conn, payload));
  }
  return {};
}

core::Result<int64_t> memo_lifecycle_generation(storage::Connection& conn, std::string_view memo_id) {
  storage::Statement st = TRY(conn.prepare_cached("SELECT generation FROM cloud_memo_lifecycle WHERE memo_id=?1"));
  TRY(st.bind_text(1, memo_id));
  // A missing row gives the same answer as a recording filled in at generation 0.
  if (!TRY(st.step())) return int64_t{0};
  return st.int64(0);
}

// Each id is bound once and used twice, as the "match everything" test and as the filter. One
// payload that does not parse fails the whole listing, and `create_tables` with it.
core::Result<std::vector<Value>> list_runs(storage::Connection& conn, std::string_view memo_id,
                                           std::string_view conversation_id) {
  storage::Statement st = TRY(conn.prepare_cached(
      "SELECT payload FROM cloud_runs WHERE (?1='' OR memo_id=?1) AND (?2='' OR conversation_id=?2) "
      "ORDER BY created_at DESC"));
  TRY(st.bind_text(1, memo_id));
  TRY(st.bind_text(2, conversation_id));
  std::vector<Value> runs;
  while (TRY(st.step())) runs.push_back(TRY(core::json::parse(st.text_view(0))));
  return runs;
}

}  // namespace cloud_ai
