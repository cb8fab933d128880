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
  TRY(hooks::load_summary_state(h, conn, memo));
  hooks::annotate_merge_sources(h, conn, memo);
  hooks::timing_validation_view(h, memo);
  hooks::attach_translation_artifacts(h, conn, memo);
  return hooks::attach_integrity(h, conn, memo);
}

}  // namespace

Value with_row_id(Value record, std::string_view row_id) {
  if (!record.is_object()) return record;
  const Value& id = core::json::member(record, "id");
  if (!id.is_string() || id.get_ref<const std::string&>() != row_id) record["id"] = std::string(row_id);
  return record;
}

core::Result<Value> load_record(storage::Connection& conn, std::string_view kind, std::string_view id) {
  Value value = TRY(workspace::load_record(conn, kind, id));
  if (kind == kMemoKind) TRY(decorate_memo(*neighbour_hooks(), conn, value));
  return value;
}

core::Result<std::optional<Value>> find_record(storage::Connection& conn, std::string_view kind, std::string_view id) {
  if (kind == kMemoKind) return storage::load_memo(conn, id);
  const auto payload = TRY(workspace::select_record_payload(conn, kind, id));
  if (!payload) return std::optional<Value>();
  return std::optional<Value>(with_row_id(TRY(storage::parse_stored_json(*payload)), id));
}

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
  if (TRY(stmt.execute()) == 0) return core::fail(std::string(kOtherKindRefused));
  return {};
}

core::Result<std::vector<Value>> list_records(storage::Connection& conn, std::string_view kind) {
  if (kind == kMemoKind) {
    std::vector<Value> memos = TRY(storage::list_memos(conn));
    auto h = neighbour_hooks();
    for (Value& memo : memos) TRY(decorate_memo(*h, conn, memo));
    return memos;
  }
  storage::Statement stmt =
      TRY(conn.prepare_cached("SELECT payload, id FROM records WHERE kind=?1 ORDER BY rowid DESC"));
  TRY(stmt.bind_text(1, kind));
  std::vector<Value> records;
  while (auto payload = TRY(workspace::payload_row(stmt))) records.push_back(with_row_id(std::move(*payload), stmt.text_view(1)));
  return records;
}

core::Result<std::string> validate_name_field(const Value& object, std::string_view member) {
  constexpr std::string_view kNameRule = "Name must contain 1\u2013200 characters";
  auto text = core::json::as_string(core::json::member(object, member));
  if (!text) return core::fail(std::string(kNameRule));
  std::string_view trimmed = core::unicode::trim(*text);
  size_t count = core::unicode::scalar_count(trimmed);
  if (count < 1 || count > 200) return core::fail(std::string(kNameRule));
  // A name is one line of visible text: a NUL, a line break or an escape would be stored as given
  // and then cut, split or acted on by whatever shows or exports it.
  for (const char32_t c : core::unicode::decode_utf8(trimmed))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return core::fail(std::string(kNameControlCharacters));
  return std::string(trimmed);
}

core::Result<std::string> validate_avatar_field(const Value& object) {
  auto text = core::json::as_string(core::json::member(object, "avatar"));
  if (!text) return core::fail("Avatar must be text");
  return std::string(*text);
}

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

std::string cue_time(const core::json::Value& seconds) {
  uint64_t ms = 0;
  if (auto s = core::json::as_number(seconds)) {
    double scaled = std::round(*s * 1000.0);  // half away from zero
    if (scaled > 0) ms = scaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(scaled);
  }
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace

std::string alignment_and_timing_basis_text(const std::vector<core::json::Value>& segments) {
  auto h = workspace_database::neighbour_hooks();
  std::vector<core::json::Value> collected = workspace_database::hooks::collect_alignment_and_timing_basis(*h, segments);
  std::string out;
  for (size_t i = 0; i < collected.size(); ++i) {
    const core::json::Value& segment = collected[i];
    if (i > 0) out += '\n';
    auto text = core::json::as_string(core::json::member(segment, "text"));
    out += fmt::format("{}\n{} --> {}\n{}\n", i + 1, cue_time(core::json::member(segment, "start")),
                       cue_time(core::json::member(segment, "end")), text ? *text : std::string_view());
  }
  return out;
}

}  // namespace workspace
