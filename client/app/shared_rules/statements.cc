/*
 * Runs single prepared statements on a connection the caller owns; a failed prepare, bind or step
 * leaves through TRY with its own error. db_commit_or_rollback closes a transaction that the
 * caller has begun.
 */
#include "shared_rules/statements.h"

namespace shared_rules {

core::Result<int64_t> db_delete_integrity_record(storage::Connection& conn, std::string_view record_id) {
  auto stmt = TRY(conn.prepare("DELETE FROM records WHERE id=?1 AND kind='recording_integrity'"));
  TRY(stmt.bind_text(1, record_id));
  TRY(stmt.execute());
  return conn.changes();
}

core::Result<int64_t> db_next_message_ordinal(storage::Connection& conn, std::string_view conversation_id) {
  // An aggregate without GROUP BY gives one row even when nothing matches; its MAX is then NULL,
  // which COALESCE turns into 0, so the first ordinal is 1.
  auto stmt = TRY(conn.prepare("SELECT COALESCE(MAX(ordinal),0)+1 FROM cloud_messages WHERE conversation_id=?1"));
  TRY(stmt.bind_text(1, conversation_id));
  if (!TRY(stmt.step())) return core::fail(std::string(kNoRowsText));
  return stmt.int64(0);
}

core::Result<std::string> db_cloud_run_payload(storage::Connection& conn, std::string_view run_id) {
  auto stmt = TRY(conn.prepare("SELECT payload FROM cloud_runs WHERE id=?1"));
  TRY(stmt.bind_text(1, run_id));
  if (!TRY(stmt.step())) return core::fail(std::string(kNoRowsText));
  return stmt.text(0);
}

core::Status db_commit_or_rollback(storage::Connection& conn) {
  auto committed = conn.exec("COMMIT");
  // SQLite keeps the transaction open after some failed commits, such as a broken deferred foreign
  // key, so the connection is asked.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return committed;
}

void print_recorder_cleanup_errors(const std::vector<std::string>& failures, std::FILE* out) {
  for (const auto& f : failures) std::fprintf(out, "Recorder cleanup: %s\n", f.c_str());
}

}  // namespace shared_rules
