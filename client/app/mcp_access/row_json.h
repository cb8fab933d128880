#pragma once
// JSON forms of the rows of the MCP connection table and the MCP audit log.
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace mcp_access {

inline constexpr const char* kConnectionListSql =
    "SELECT id,name,client,workspace_ids,created_at,last_used_at FROM mcp_connections ORDER BY created_at DESC";

// The current row of kConnectionListSql as {`client`, `created_at`, `id`, `last_used_at`, `name`,
// `workspace_ids`}. `last_used_at` is null for a NULL column; `workspace_ids` is the column's text
// parsed as JSON, or [] when it is not valid JSON. A text column that cannot be read as text fails
// with the column error.
core::Result<core::json::Value> connection_row_json(const storage::Statement& row);

// Every connection row, newest first; the first unreadable row ends the listing with its error.
core::Result<std::vector<core::json::Value>> connection_rows_json(storage::Connection& conn);

// A row (`id` integer, `payload` text) of `mcp_audit`: the payload parsed as JSON ({} when it is
// not valid JSON, or not an object) with `id` set to the row's id.
core::Result<core::json::Value> audit_row_json(const storage::Statement& row, int id_column = 0,
                                               int payload_column = 1);

}  // namespace mcp_access
