#pragma once
// The record store: small JSON documents of many subsystems in the generic `records` table, one
// row per (unique) id. Kind "memo" (byte for byte) is forwarded to the memo store, and memos read
// here are decorated with what other subsystems keep beside them (see neighbour_hooks.h).
//
// Stateless; runs on the caller's connection. Writes need the writer lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace_database {

using core::json::Value;

inline constexpr std::string_view kOtherKindRefused = "Record ID belongs to a record of another kind";

// A stored record's key is its identity: an object read from the row keyed `row_id` carries that
// key as its `id` member, also when an older or hand-edited payload lacks it or names another.
// Anything but an object is returned unchanged.
Value with_row_id(Value record, std::string_view row_id);

// The record, or "Record not found" for a missing row (or a missing/purging memo). Database
// failures keep their SQLite text.
core::Result<Value> load_record(storage::Connection& conn, std::string_view kind, std::string_view id);
// Nothing when absent. Memos are returned as stored, undecorated.
core::Result<std::optional<Value>> find_record(storage::Connection& conn, std::string_view kind, std::string_view id);
// Inserts or replaces the record under its `id` member (a JSON string, "Record ID is required"
// otherwise). The payload is the whole value as compact JSON, members in byte order. An id that
// already belongs to a record of another kind is refused and that record stays as it was.
core::Status save_record(storage::Connection& conn, std::string_view kind, const Value& value);
// All records of the kind, the most recently inserted row first (a re-saved record keeps its place).
core::Result<std::vector<Value>> list_records(storage::Connection& conn, std::string_view kind);

// A record's array member can grow one item at a time without its payload being written again:
// the item is a row of its own, committed on its own, so the cost of an append does not grow with
// the record. Every read here (load_record, find_record, list_records, with_appended_items) gives
// the record back whole, the rows at the end of the member in the order they came; a save of the
// whole record takes them into its payload and drops the rows. `member` names the array by its
// keys joined with '.', e.g. "work_checkpoint.segments". Not for memos (they live elsewhere).
inline constexpr std::string_view kAppendedItemsTable = "record_appended_items";
core::Status ensure_appended_items_table(storage::Connection& conn);
// "Record not found" when no record of the kind has the id.
core::Status append_record_item(storage::Connection& conn, std::string_view kind, std::string_view id,
                                std::string_view member, const Value& item);
// A record read by a query of its own, made whole as the reads above give it.
core::Result<Value> with_appended_items(storage::Connection& conn, Value record, std::string_view id);
// For a record deleted by a query of its own.
core::Status drop_appended_items(storage::Connection& conn, std::string_view id);

// Field checks of speaker management (also memo titles and folder names).
core::Result<std::string> validate_name_field(const Value& object, std::string_view member);
core::Result<std::string> validate_avatar_field(const Value& object);
core::Result<std::vector<std::string>> validate_aliases_field(const Value& object);

}  // namespace workspace_database

namespace workspace {

// Subtitle cues ("1\n00:00:01,000 --> 00:00:02,500\ntext\n"), one per collected segment, separated
// by an empty line.
std::string alignment_and_timing_basis_text(const std::vector<core::json::Value>& segments);

}  // namespace workspace
