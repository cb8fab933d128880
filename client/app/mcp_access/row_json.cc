/*
 * Turns rows of the connection table and the audit log into JSON for the MCP page and the audit
 * history. A column of the wrong type is an error that TRY hands up to the caller, while text that
 * is merely not JSON is replaced by an empty value, so one badly written field does not hide the
 * rest of its row.
 */
#include "mcp_access/row_json.h"

#include <string>

#include "workspace_database/column_reads.h"

namespace mcp_access {

using core::json::Value;
namespace columns = workspace_database::columns;

namespace {

core::Result<Value> optional_text_column(const storage::Statement& row, int column) {
  auto text = TRY(columns::optional_text(row, column));
  return text ? Value(std::move(*text)) : Value(nullptr);
}

}  // namespace

core::Result<Value> connection_row_json(const storage::Statement& row) {
  Value out = Value::object();
  out["id"] = TRY(columns::text(row, 0));
  out["name"] = TRY(columns::text(row, 1));
  out["client"] = TRY(columns::text(row, 2));
  std::string workspace_ids = TRY(columns::text(row, 3));
  out["created_at"] = TRY(columns::text(row, 4));
  out["last_used_at"] = TRY(optional_text_column(row, 5));
  auto parsed = core::json::parse(workspace_ids);
  out["workspace_ids"] = parsed ? std::move(*parsed) : Value::array();
  return out;
}

core::Result<std::vector<Value>> connection_rows_json(storage::Connection& conn) {
  auto stmt = TRY(conn.prepare(kConnectionListSql));
  std::vector<Value> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(connection_row_json(stmt)));
  return rows;
}

core::Result<Value> audit_row_json(const storage::Statement& row, int id_column, int payload_column) {
  int64_t id = TRY(columns::int64(row, id_column));
  std::string payload = TRY(columns::text(row, payload_column));
  auto parsed = core::json::parse(payload);
  // Only objects can carry the id; any other payload reads as an empty object.
  Value out = parsed && parsed->is_object() ? std::move(*parsed) : Value::object();
  // Non-negative ids are kept as unsigned JSON numbers: 5 goes in unsigned, -3 signed. Either
  // assignment replaces an `id` the payload brought along.
  if (id < 0) {
    out["id"] = id;
  } else {
    out["id"] = static_cast<uint64_t>(id);
  }
  return out;
}

}  // namespace mcp_access
