/*
 * Builds the JSON object that audit events embed for a connection, so a revoked connection's name
 * and client stay readable after its row is gone.
 */
#include "mcp_access/connection_object.h"

#include <string>

#include "workspace_database/column_reads.h"

namespace mcp_audit {

namespace col = workspace_database::columns;
using core::json::Value;

core::Result<Value> connection_object_from_row(storage::Statement& stmt, std::string_view connection_id) {
  TRY(col::check_parameter_count(stmt, 1));
  // SQLite refuses to bind on a statement that was stepped and not reset, and find_connection
  // passes in a cached one.
  stmt.reset();
  TRY(stmt.bind_text(1, connection_id));
  if (!TRY(stmt.step())) return core::fail(col::kNoRowText);
  Value out = Value::object();
  out["id"] = TRY(col::text(stmt, 0));
  out["name"] = TRY(col::text(stmt, 1));
  out["client"] = TRY(col::text(stmt, 2));
  std::string workspace_ids = TRY(col::text(stmt, 3));
  auto parsed = core::json::parse(workspace_ids);
  out["workspace_ids"] = parsed ? std::move(*parsed) : Value::array();
  return out;
}

}  // namespace mcp_audit
