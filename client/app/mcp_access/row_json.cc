#include "mcp_access/row_json.h"

#include <string>

#include <fmt/format.h>

namespace mcp_access {

using core::json::Value;

namespace {

const char* type_name(storage::ColumnType type) {
  switch (type) {
    case storage::ColumnType::Integer: return "Integer";
    case storage::ColumnType::Float: return "Real";
    case storage::ColumnType::Text: return "Text";
    case storage::ColumnType::Blob: return "Blob";
    case storage::ColumnType::Null: return "Null";
  }
  return "Unknown";
}

core::Error column_error(const storage::Statement& row, int column) {
  return core::Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                 type_name(row.column_type(column)), column, row.column_name(column)));
}

core::Result<std::string> text_column(const storage::Statement& row, int column) {
  if (row.column_type(column) != storage::ColumnType::Text) return core::fail(column_error(row, column));
  return row.text(column);
}

core::Result<Value> optional_text_column(const storage::Statement& row, int column) {
  if (row.is_null(column)) return Value(nullptr);
  return Value(TRY(text_column(row, column)));
}

}  // namespace

core::Result<Value> connection_row_json(const storage::Statement& row) {
  Value out = Value::object();
  out["id"] = TRY(text_column(row, 0));
  out["name"] = TRY(text_column(row, 1));
  out["client"] = TRY(text_column(row, 2));
  std::string workspace_ids = TRY(text_column(row, 3));
  out["created_at"] = TRY(text_column(row, 4));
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
  if (row.column_type(id_column) != storage::ColumnType::Integer) return core::fail(column_error(row, id_column));
  int64_t id = row.int64(id_column);
  std::string payload = TRY(text_column(row, payload_column));
  auto parsed = core::json::parse(payload);
  // Only objects can carry the id; any other payload reads as an empty object.
  Value out = parsed && parsed->is_object() ? std::move(*parsed) : Value::object();
  if (id < 0) {
    out["id"] = id;
  } else {
    out["id"] = static_cast<uint64_t>(id);
  }
  return out;
}

}  // namespace mcp_access
