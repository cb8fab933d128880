/*
 * Stores JSON records by id and gives them back whole. A record other than a memo may lie in two
 * places, its payload and the rows appended since the last full save, so reads pass the payload
 * through with_appended_items and save_record drops the rows once the new payload is in. Memos
 * branch off by kind to their own store and are decorated by hooks when loaded or listed. The end
 * of the file renders transcript segments as numbered subtitle cues, after a hook has collected
 * them.
 */
#include "workspace_database/record_store.h"

#include <cmath>
#include <fmt/format.h>

#include "core/unicode.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/row_readers.h"

namespace workspace_database {
namespace {

constexpr std::string_view kMemoKind = "memo";

// The five read-side decorations of a memo, in their fixed order.
core::Status decorate_memo(const NeighbourHooks& h, storage::Connection& conn, Value& memo) {
  // Only the first and the last step can fail the read; the three between have no result that is
  // looked at here.
  TRY(hooks::load_summary_state(h, conn, memo));
  hooks::annotate_merge_sources(h, conn, memo);
  hooks::timing_validation_view(h, memo);
  hooks::attach_translation_artifacts(h, conn, memo);
  return hooks::attach_integrity(h, conn, memo);
}

constexpr std::string_view kNoSuchTable = "no such table";

// Recognised by SQLite's message text, so it holds for whichever table the statement names.
bool missing_table(const core::Error& error) { return error.message.find(kNoSuchTable) != std::string::npos; }

// The array at the dotted path, made when absent; nothing when a step on the way is not an object.
Value* member_array(Value& record, std::string_view path) {
  Value* at = &record;
  while (true) {
    // Example: "work_checkpoint.segments" on {} first makes the object work_checkpoint, then the
    // array segments inside it. A null on the way counts as absent and is replaced; another
    // non-object stops the walk and is left as it was.
    if (at->is_null()) *at = Value::object();
    if (!at->is_object()) return nullptr;
    const size_t dot = path.find('.');
    at = &(*at)[std::string(path.substr(0, dot))];
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (at->is_null()) *at = Value::array();
  return at->is_array() ? at : nullptr;
}

}  // namespace

core::Status ensure_appended_items_table(storage::Connection& conn) {
  // Keyed by its primary key alone: an append writes one b-tree page.
  return conn.exec(
      "CREATE TABLE IF NOT EXISTS record_appended_items(record_id TEXT NOT NULL,member TEXT NOT NULL,position "
      "INTEGER NOT NULL,item TEXT NOT NULL,PRIMARY KEY(record_id,member,position)) WITHOUT ROWID");
}

core::Status append_record_item(storage::Connection& conn, std::string_view kind, std::string_view id,
                                std::string_view member, const Value& item) {
  // One statement checks the record and picks the position. With positions 0 and 1 stored the item
  // gets 2, and the first item of a member gets 0 through COALESCE. When no record has this id and
  // kind, the SELECT yields no row and nothing is inserted.
  constexpr std::string_view kAppend =
      "INSERT INTO record_appended_items(record_id,member,position,item) "
      "SELECT ?1,?3,COALESCE((SELECT MAX(position)+1 FROM record_appended_items WHERE record_id=?1 AND member=?3),0),?4 "
      "WHERE EXISTS(SELECT 1 FROM records WHERE id=?1 AND kind=?2)";
  auto prepared = conn.prepare_cached(kAppend);
  // The table is made on the first append that misses it, then the statement is prepared once
  // more. If `records` is the missing table, the second attempt fails too and its error is
  // returned.
  if (!prepared && missing_table(prepared.error())) {
    TRY(ensure_appended_items_table(conn));
    prepared = conn.prepare_cached(kAppend);
  }
  storage::Statement stmt = TRY(std::move(prepared));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, kind));
  TRY(stmt.bind_text(3, member));
  TRY(stmt.bind_text(4, core::json::write_compact(item)));
  if (TRY(stmt.execute()) == 0) return core::fail("Record not found");
  return {};
}

core::Result<Value> with_appended_items(storage::Connection& conn, Value record, std::string_view id) {
  auto prepared =
      conn.prepare_cached("SELECT member,item FROM record_appended_items WHERE record_id=?1 ORDER BY member,position");
  // A database that never had an append has no rows to add.
  if (!prepared && missing_table(prepared.error())) return record;
  storage::Statement stmt = TRY(std::move(prepared));
  TRY(stmt.bind_text(1, id));
  // One name is enough because the rows come sorted by member. If item 2 of 0 to 3 does not parse,
  // items 0 and 1 are kept and item 3 is skipped, so the array stays an unbroken beginning of the
  // run. Other members are still read.
  std::string broken;  // a member whose run ended at an item that does not parse
  while (TRY(stmt.step())) {
    const std::string_view member = stmt.text_view(0);
    if (!broken.empty() && member == broken) continue;
    auto item = core::json::parse(stmt.text_view(1));
    Value* array = item ? member_array(record, member) : nullptr;
    if (!array) {
      // Copied, since the view belongs to the current row and does not outlive the next step.
      broken = std::string(member);
      continue;
    }
    array->push_back(std::move(*item));
  }
  return record;
}

core::Status drop_appended_items(storage::Connection& conn, std::string_view id) {
  auto prepared = conn.prepare_cached("DELETE FROM record_appended_items WHERE record_id=?1");
  if (!prepared && missing_table(prepared.error())) return {};
  storage::Statement stmt = TRY(std::move(prepared));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.execute());
  return {};
}

Value with_row_id(Value record, std::string_view row_id) {
  if (!record.is_object()) return record;
  const Value& id = core::json::member(record, "id");
  // An id of another type is replaced as well: the number 7 in row "7" becomes the string "7".
  if (!id.is_string() || id.get_ref<const std::string&>() != row_id) record["id"] = std::string(row_id);
  return record;
}

core::Result<Value> load_record(storage::Connection& conn, std::string_view kind, std::string_view id) {
  Value value = TRY(workspace::load_record(conn, kind, id));
  if (kind == kMemoKind) TRY(decorate_memo(*neighbour_hooks(), conn, value));
  else value = TRY(with_appended_items(conn, std::move(value), id));
  return value;
}

core::Result<std::optional<Value>> find_record(storage::Connection& conn, std::string_view kind, std::string_view id) {
  if (kind == kMemoKind) return storage::load_memo(conn, id);
  const auto payload = TRY(workspace::select_record_payload(conn, kind, id));
  if (!payload) return std::optional<Value>();
  // The row's key is put in before the appended items are added, so the caller gets both
  // corrections in one value.
  return std::optional<Value>(
      TRY(with_appended_items(conn, with_row_id(TRY(storage::parse_stored_json(*payload)), id), id)));
}

// The value must be the whole record, appended items included, because the separate rows are
// deleted after the write. An item missing from it is gone.
core::Status save_record(storage::Connection& conn, std::string_view kind, const Value& value) {
  if (kind == kMemoKind) return storage::save_memo(conn, value);
  const Value& id = core::json::member(value, "id");
  if (!id.is_string()) return core::fail(std::string(storage::kRecordIdRequired));
  // The kind condition keeps one subsystem from overwriting another's record that shares the id.
  storage::Statement stmt = TRY(conn.prepare_cached(
      "INSERT INTO records(id,kind,payload) VALUES(?1,?2,?3) "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload WHERE records.kind=excluded.kind"));
  TRY(stmt.bind_text(1, id.get_ref<const std::string&>()));
  TRY(stmt.bind_text(2, kind));
  TRY(stmt.bind_text(3, core::json::write_compact(value)));
  // No changed row means the id exists under another kind. Returning here, before the drop, keeps
  // that record's appended rows.
  if (TRY(stmt.execute()) == 0) return core::fail(std::string(kOtherKindRefused));
  // The payload is the whole record now, appended items included.
  return drop_appended_items(conn, id.get_ref<const std::string&>());
}

core::Result<std::vector<Value>> list_records(storage::Connection& conn, std::string_view kind) {
  if (kind == kMemoKind) {
    std::vector<Value> memos = TRY(storage::list_memos(conn));
    // Fetched once, so the whole list is decorated with the same set of hooks.
    auto h = neighbour_hooks();
    for (Value& memo : memos) TRY(decorate_memo(*h, conn, memo));
    return memos;
  }
  storage::Statement stmt =
      TRY(conn.prepare_cached("SELECT payload, id FROM records WHERE kind=?1 ORDER BY rowid DESC"));
  TRY(stmt.bind_text(1, kind));
  std::vector<Value> records;
  // Parallel to `records`: ids[i] is the row key of records[i]. The appended items are looked up
  // by these keys after the cursor has run to its end.
  std::vector<std::string> ids;
  while (auto payload = TRY(workspace::payload_row(stmt))) {
    ids.emplace_back(stmt.text_view(1));
    records.push_back(with_row_id(std::move(*payload), ids.back()));
  }
  for (size_t i = 0; i < records.size(); ++i) records[i] = TRY(with_appended_items(conn, std::move(records[i]), ids[i]));
  return records;
}

core::Result<std::string> validate_name_field(const Value& object, std::string_view member) {
  constexpr std::string_view kNameRule = "Name must contain 1\u2013200 characters";
  auto text = core::json::as_string(core::json::member(object, member));
  if (!text) return core::fail(std::string(kNameRule));
  std::string_view trimmed = core::unicode::trim(*text);
  // Measured after trimming, so a name that trims to nothing counts 0 and is refused.
  size_t count = core::unicode::scalar_count(trimmed);
  if (count < 1 || count > 200) return core::fail(std::string(kNameRule));
  // Kept as written: whatever shows a name on one line or puts it in a file name makes it fit there.
  return std::string(trimmed);
}

// Only the type is checked; an empty string passes.
core::Result<std::string> validate_avatar_field(const Value& object) {
  auto text = core::json::as_string(core::json::member(object, "avatar"));
  if (!text) return core::fail("Avatar must be text");
  return std::string(*text);
}

// An empty array is valid and gives an empty list. One element that is not text refuses the whole
// field.
core::Result<std::vector<std::string>> validate_aliases_field(const Value& object) {
  const Value& aliases = core::json::member(object, "aliases");
  if (!aliases.is_array()) return core::fail("Aliases must be an array");
  std::vector<std::string> out;
  out.reserve(aliases.size());
  for (const Value& alias : aliases) {
    if (!alias.is_string()) return core::fail("An alias must be text");
    out.push_back(alias.get<std::string>());
  }
  return out;
}

}  // namespace workspace_database

namespace workspace {
namespace {

// Example: 3661.5 seconds are 3661500 ms and print as 01:01:01,500. Hours are not wrapped, so 100
// hours print as 100:00:00,000.
std::string cue_time(const core::json::Value& seconds) {
  uint64_t ms = 0;
  if (auto s = core::json::as_number(seconds)) {
    double scaled = std::round(*s * 1000.0);  // half away from zero
    // Negative values and NaN fail the comparison and stay 0, as does a value that is no number.
    // The cap lies just below 2^64, beyond which the cast would be undefined.
    if (scaled > 0) ms = scaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(scaled);
  }
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace

std::string alignment_and_timing_basis_text(const std::vector<core::json::Value>& segments) {
  auto h = workspace_database::neighbour_hooks();
  std::vector<core::json::Value> collected = workspace_database::hooks::collect_alignment_and_timing_basis(*h, segments);
  std::string out;
  size_t number = 0;
  for (const core::json::Value& segment : collected) {
    auto text = core::json::as_string(core::json::member(segment, "text"));
    // The increment serves two ends: the empty line goes between cues but not before the first,
    // and the number printed below starts at 1.
    if (number++ > 0) out += '\n';
    out += fmt::format("{}\n{} --> {}\n{}\n", number, cue_time(core::json::member(segment, "start")),
                       cue_time(core::json::member(segment, "end")), text ? *text : std::string_view());
  }
  return out;
}

}  // namespace workspace
