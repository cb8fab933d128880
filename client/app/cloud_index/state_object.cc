/*
 * Reads one recording's state row into a JSON object, with NULL texts as JSON null, so a
 * successful read has all four keys.
 */
#include "cloud_index/state_object.h"

#include "workspace_database/column_reads.h"

namespace cloud_index {

namespace col = workspace_database::columns;
using core::json::Value;

namespace {

core::Result<Value> optional_text_value(const storage::Statement& stmt, int column) {
  auto text = TRY(col::optional_text(stmt, column));
  return text ? Value(std::move(*text)) : Value(nullptr);
}

}  // namespace

core::Result<Value> state_object_from_row(storage::Statement& stmt, std::string_view memo_id) {
  TRY(col::check_parameter_count(stmt, 1));
  // The statement may have been stepped before, and SQLite refuses new bindings until such a
  // statement is reset.
  stmt.reset();
  TRY(stmt.bind_text(1, memo_id));
  if (!TRY(stmt.step())) return core::fail(col::kNoRowText);
  Value out = Value::object();
  out["enabled"] = TRY(col::boolean(stmt, 0));
  out["epoch"] = TRY(col::int64(stmt, 1));
  out["active_generation"] = TRY(optional_text_value(stmt, 2));
  out["building_run"] = TRY(optional_text_value(stmt, 3));
  return out;
}

}  // namespace cloud_index
