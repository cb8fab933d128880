/*
 * Looks up one record by kind and id, sending memos to their own loader and parsing the payload of
 * the rest.
 */
#include "workspace_database/load_record.h"

#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace workspace {

core::Result<std::optional<std::string>> select_record_payload(storage::Connection& conn, std::string_view kind,
                                                               std::string_view id) {
  storage::Statement stmt = TRY(conn.prepare_cached("SELECT payload FROM records WHERE kind=?1 AND id=?2"));
  TRY(stmt.bind_text(1, kind));
  TRY(stmt.bind_text(2, id));
  // A failed step leaves through TRY, so an empty optional means only that no row matched.
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0));
}

core::Result<core::json::Value> load_record(storage::Connection& conn, std::string_view kind, std::string_view id) {
  // Decided before any query, so a "memo" row in the records table is not read here.
  if (kind == "memo") return storage::load_live_memo(conn, id);
  const auto payload = TRY(select_record_payload(conn, kind, id));
  if (!payload) return core::fail(std::string(storage::kRecordNotFound));
  return workspace_database::with_row_id(TRY(storage::parse_stored_json(*payload)), id);
}

}  // namespace workspace
