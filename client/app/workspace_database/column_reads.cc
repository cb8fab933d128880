/*
 * Checks a column's SQLite type before fetching its value, because SQLite's own getters convert on
 * request. The text and integer readers hold the basic checks, and the optional text and boolean
 * readers go through them and pass their errors on. Nothing here steps a statement, so the caller
 * must already have it on a row.
 */
#include "workspace_database/column_reads.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace workspace_database::columns {

namespace {

const char* type_name(storage::ColumnType type) {
  switch (type) {
    case storage::ColumnType::Integer: return "Integer";
    case storage::ColumnType::Float: return "Real";
    case storage::ColumnType::Text: return "Text";
    case storage::ColumnType::Blob: return "Blob";
    case storage::ColumnType::Null: return "Null";
  }
  // Reached only by a value outside the cases above, so the error text still gets a name.
  return "Unknown";
}

}  // namespace

core::Error column_type_error(const storage::Statement& row, int column) {
  return core::Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(row.column_type(column)),
                                 column, row.column_name(column)));
}

core::Error parameter_count_error(int given, int needed) {
  return core::Error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed));
}

core::Status check_parameter_count(const storage::Statement& stmt, int given) {
  // SQLite gives the largest parameter index, not the number of uses: ?1 written twice needs 1, a
  // lone ?3 needs 3.
  int needed = sqlite3_bind_parameter_count(stmt.raw());
  if (needed != given) return core::fail(parameter_count_error(given, needed));
  return {};
}

core::Result<std::string> text(const storage::Statement& row, int column) {
  if (row.column_type(column) != storage::ColumnType::Text) return core::fail(column_type_error(row, column));
  return row.text(column);
}

core::Result<std::optional<std::string>> optional_text(const storage::Statement& row, int column) {
  // Tested first, since text() refuses NULL as a type error.
  if (row.is_null(column)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(row, column)));
}

core::Result<int64_t> int64(const storage::Statement& row, int column) {
  if (row.column_type(column) != storage::ColumnType::Integer) return core::fail(column_type_error(row, column));
  return row.int64(column);
}

// NULL is an error here, not false.
core::Result<bool> boolean(const storage::Statement& row, int column) { return TRY(int64(row, column)) != 0; }

core::Result<std::optional<double>> optional_number(const storage::Statement& row, int column) {
  switch (row.column_type(column)) {
    case storage::ColumnType::Null: return std::optional<double>();
    // Beyond 2^53 the double may round: 9007199254740993 becomes 9007199254740992.
    case storage::ColumnType::Integer: return std::optional<double>(static_cast<double>(row.int64(column)));
    case storage::ColumnType::Float: return std::optional<double>(row.float64(column));
    default: return core::fail(column_type_error(row, column));
  }
}

}  // namespace workspace_database::columns
