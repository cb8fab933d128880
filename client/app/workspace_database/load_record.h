#pragma once
// The workspace service's raw read of one record, before any decoration.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

// "SELECT payload FROM records WHERE kind=?1 AND id=?2": the single row's text, nothing when there
// is no row, or the database's error.
core::Result<std::optional<std::string>> select_record_payload(storage::Connection& conn, std::string_view kind,
                                                               std::string_view id);

// Kind "memo": the live memo ("Record not found" when missing or purging). Any other kind: the
// payload of the row with that kind and id, parsed as JSON. A missing row is "Record not found";
// a failing query keeps its own SQLite text, so a busy or broken database is never mistaken for
// an absent record (callers would otherwise write defaults over real data).
core::Result<core::json::Value> load_record(storage::Connection& conn, std::string_view kind, std::string_view id);

}  // namespace workspace
