#pragma once
// A recording together with the history record that proves its recorder source, and the ordering
// key by which recorder recordings are sorted (it never fails: what cannot be read counts as 0 or
// the empty text).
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

struct RecordingWithHistory {
  core::json::Value recording;
  core::json::Value history;
};
// The recording and its newest `recorder_history` record.
core::Result<RecordingWithHistory> load_memo_with_recorder_history(storage::Connection& conn, std::string_view memo_id);

// The first record whose `memo_id` is the text `id`.
std::optional<core::json::Value> find_record_by_memo_id(const std::vector<core::json::Value>& records,
                                                        std::string_view id);

// (`recorder_capture_timing.secs` when an integer that fits 64 signed bits else 0, `id` or "").
std::pair<int64_t, std::string> recorder_capture_sort_key(const core::json::Value& recording);

}  // namespace external_recorder::files
