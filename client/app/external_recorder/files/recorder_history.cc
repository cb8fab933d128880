/*
 * Joins a stored memo with the history record that names it, failing with a different text for
 * each of the two that can be absent, and builds the key for sorting recordings.
 */
#include "external_recorder/files/recorder_history.h"

#include "shared_rules/record_fields.h"
#include "workspace_database/record_store.h"

namespace external_recorder::files {

namespace cj = core::json;
using cj::Value;

core::Result<RecordingWithHistory> load_memo_with_recorder_history(storage::Connection& conn, std::string_view memo_id) {
  std::optional<Value> recording = TRY(workspace_database::find_record(conn, "memo", memo_id));
  if (!recording) return core::fail(kRecordingNotFoundText);
  const std::vector<Value> history = TRY(workspace_database::list_records(conn, "recorder_history"));
  // The first match wins, so getting the newest record depends on the order in which list_records
  // returns them.
  std::optional<Value> record = find_record_by_memo_id(history, memo_id);
  if (!record) return core::fail(kHistoryUnverifiableText);
  return RecordingWithHistory{std::move(*recording), std::move(*record)};
}

std::optional<Value> find_record_by_memo_id(const std::vector<Value>& records, std::string_view id) {
  for (const Value& record : records)
    if (cj::text_is(cj::member(record, "memo_id"), id)) return record;
  return std::nullopt;
}

std::pair<int64_t, std::string> recorder_capture_sort_key(const Value& recording) {
  // Pairs compare the seconds first and the id second, so recordings with equal seconds still sort
  // in a stable, repeatable order.
  return {shared_rules::capture_timing_secs(recording), std::string(cj::as_string(cj::member(recording, "id")).value_or(""))};
}

}  // namespace external_recorder::files
