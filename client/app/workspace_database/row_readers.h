#pragma once
// Steps of a row cursor whose first column holds JSON text: a record payload, or a memo's meta part.
#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

// One step: nothing at the end of the rows, else the value or the error text of that row.
using RowStep = core::Result<std::optional<core::json::Value>>;

// The next row's first column parsed as JSON.
RowStep payload_row(storage::Statement& cursor);
// {id, title, duration, folder_id}, each copied from the meta part or null (a JSON object keeps
// its members in byte order, as every object this service writes).
RowStep recording_brief_row(storage::Statement& cursor);

}  // namespace workspace
