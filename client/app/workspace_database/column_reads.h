#pragma once
// Typed reads of result columns that fail the way a strict row binding does: a column of another
// SQLite type than the reader expects is an error ("Invalid column type Real at index: 0, name:
// secs"), never a silent conversion. A missing row and a wrong parameter count have fixed texts too.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "storage/sqlite.h"

namespace workspace_database::columns {

inline constexpr const char* kNoRowText = "Query returned no rows";

core::Error column_type_error(const storage::Statement& row, int column);
// "Wrong number of parameters passed to query. Got {given}, needed {needed}".
core::Error parameter_count_error(int given, int needed);
// Fails before any binding when the statement does not take exactly `given` parameters.
core::Status check_parameter_count(const storage::Statement& stmt, int given);

core::Result<std::string> text(const storage::Statement& row, int column);
core::Result<std::optional<std::string>> optional_text(const storage::Statement& row, int column);
core::Result<int64_t> int64(const storage::Statement& row, int column);
// Non-zero is true.
core::Result<bool> boolean(const storage::Statement& row, int column);
// Integers and reals both read as a number; NULL is nothing.
core::Result<std::optional<double>> optional_number(const storage::Statement& row, int column);

}  // namespace workspace_database::columns
