/*
 * Turns a cursor's rows into JSON values one step at a time. Both readers share next_json and
 * differ in the parser they pass and in what they keep of the value.
 */
#include "workspace_database/row_readers.h"

#include "workspace_database/column_reads.h"
#include "workspace_database/memo_store.h"

namespace workspace {

namespace {

core::Result<std::optional<core::json::Value>> next_json(
    storage::Statement& cursor, core::Result<core::json::Value> (*parse)(std::string_view)) {
  // The end of the rows is an empty optional, not an error, so callers can loop until it comes; a
  // failed step, column read or parse is an error.
  if (!TRY(cursor.step())) return std::optional<core::json::Value>();
  std::string text = TRY(workspace_database::columns::text(cursor, 0));
  return std::optional<core::json::Value>(TRY(parse(text)));
}

core::Result<core::json::Value> parse_strict(std::string_view text) { return core::json::parse(text); }

}  // namespace

// A stored payload reads as every stored payload does, repeated members included.
RowStep payload_row(storage::Statement& cursor) { return next_json(cursor, storage::parse_stored_json); }

RowStep recording_brief_row(storage::Statement& cursor) {
  auto meta = TRY(next_json(cursor, parse_strict));
  if (!meta) return meta;
  core::json::Value brief = core::json::Value::object();
  // A member the metadata lacks is still written, as null, so a brief has all four keys.
  for (const char* key : {"id", "title", "duration", "folder_id"})
    brief[key] = core::json::member(*meta, key);
  return std::optional<core::json::Value>(std::move(brief));
}

}  // namespace workspace
