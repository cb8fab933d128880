#pragma once
// One MCP connection as the audit log names it, read from
// "SELECT id,name,client,workspace_ids FROM mcp_connections WHERE id=?1".
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace mcp_audit {

inline constexpr const char* kConnectionObjectSql = "SELECT id,name,client,workspace_ids FROM mcp_connections WHERE id=?1";

// Binds the id to ?1 and reads the first row as {`client`, `id`, `name`, `workspace_ids`}:
// `workspace_ids` is the column's text parsed as JSON, [] when it is not valid JSON. No row is
// "Query returned no rows" (an absent connection to the caller); a statement without exactly one
// parameter, or a column that is not text, fails with the binding's error.
core::Result<core::json::Value> connection_object_from_row(storage::Statement& stmt, std::string_view connection_id);

}  // namespace mcp_audit
