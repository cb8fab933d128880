#pragma once
// Read-only lookups over the workspace's records that the recorder sync and the recorder view use:
// the sync records (history and manual results), a recording together with its history record,
// and the two ordering keys by which such lists are sorted. Each lookup is one query on the given
// connection; the keys never fail (what cannot be read counts as 0 or the empty text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace external_recorder::files {

inline constexpr const char* kHistoryUnverifiableText =
    "Recorder source identity cannot be verified for this recording. The original was kept.";
inline constexpr const char* kRecordingNotFoundText = "Not found";

// Every `recorder_history` record, then every `recorder_manual_result` record, each kind newest first.
core::Result<std::vector<core::json::Value>> list_recorder_history_and_manual_results(storage::Connection& conn);

struct RecordingWithHistory {
  core::json::Value recording;
  core::json::Value history;
};
// The recording and its newest `recorder_history` record.
core::Result<RecordingWithHistory> load_memo_with_recorder_history(storage::Connection& conn, std::string_view memo_id);

// The first record whose `memo_id` is the text `id`.
std::optional<core::json::Value> find_record_by_memo_id(const std::vector<core::json::Value>& records,
                                                        std::string_view id);

// (`source_id` when a non-negative integer else 0, the unsigned number after the last ":" of `id`
// with an optional "+", else 0).
std::pair<uint64_t, uint64_t> recorder_history_sort_key(const core::json::Value& record);
// (`recorder_capture_timing.secs` when an integer that fits 64 signed bits else 0, `id` or "").
std::pair<int64_t, std::string> recorder_capture_sort_key(const core::json::Value& recording);

}  // namespace external_recorder::files
