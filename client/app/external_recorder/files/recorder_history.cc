#include "external_recorder/files/recorder_history.h"

#include <charconv>

#include "workspace_database/record_store.h"

namespace external_recorder::files {

namespace cj = core::json;
using cj::Value;

namespace {

constexpr std::string_view kHistoryRecordKind = "recorder_history";
constexpr std::string_view kManualResultRecordKind = "recorder_manual_result";

uint64_t history_id_number(const Value& id) {
  if (!id.is_string()) return 0;
  std::string_view text = id.get_ref<const std::string&>();
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return number;
}

}  // namespace

core::Result<std::vector<Value>> list_recorder_history_and_manual_results(storage::Connection& conn) {
  std::vector<Value> records = TRY(workspace_database::list_records(conn, kHistoryRecordKind));
  std::vector<Value> manual = TRY(workspace_database::list_records(conn, kManualResultRecordKind));
  records.insert(records.end(), std::make_move_iterator(manual.begin()), std::make_move_iterator(manual.end()));
  return records;
}

core::Result<RecordingWithHistory> load_memo_with_recorder_history(storage::Connection& conn, std::string_view memo_id) {
  std::optional<Value> recording = TRY(workspace_database::find_record(conn, "memo", memo_id));
  if (!recording) return core::fail(kRecordingNotFoundText);
  const std::vector<Value> history = TRY(workspace_database::list_records(conn, kHistoryRecordKind));
  std::optional<Value> record = find_record_by_memo_id(history, memo_id);
  if (!record) return core::fail(kHistoryUnverifiableText);
  return RecordingWithHistory{std::move(*recording), std::move(*record)};
}

std::optional<Value> find_record_by_memo_id(const std::vector<Value>& records, std::string_view id) {
  for (const Value& record : records)
    if (cj::text_is(cj::member(record, "memo_id"), id)) return record;
  return std::nullopt;
}

std::pair<uint64_t, uint64_t> recorder_history_sort_key(const Value& record) {
  const Value& source = cj::member(record, "source_id");
  uint64_t first = 0;
  if (source.is_number_unsigned())
    first = source.get<uint64_t>();
  else if (source.is_number_integer() && source.get<int64_t>() >= 0)
    first = static_cast<uint64_t>(source.get<int64_t>());
  return {first, history_id_number(cj::member(record, "id"))};
}

std::pair<int64_t, std::string> recorder_capture_sort_key(const Value& recording) {
  const Value& secs = cj::member(cj::member(recording, "recorder_capture_timing"), "secs");
  int64_t first = 0;
  if (secs.is_number_integer() && (!secs.is_number_unsigned() || secs.get<uint64_t>() <= INT64_MAX))
    first = secs.get<int64_t>();
  return {first, std::string(cj::as_string(cj::member(recording, "id")).value_or(""))};
}

}  // namespace external_recorder::files
