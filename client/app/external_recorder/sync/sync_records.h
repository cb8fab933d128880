#pragma once
// The sync records view: for each file the recorder lists now, what the workspace knows of it —
// imported and still there, imported but gone, excluded or canceled for automatic sync, or a
// source that changed or could not be verified. It only reads; it never fails (whatever cannot
// be read counts as empty).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"
#include "storage/sqlite.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::sync {

inline constexpr const char* kHistoryKind = "recorder_history";
inline constexpr const char* kManualResultKind = "recorder_manual_result";

// "manual:" and the lower-case hex SHA-256 of [device id, directory, name, size or null, duration
// or null]: the key of a file without a content key. None unless the three texts are non-empty.
std::optional<std::string> manual_source_key(std::string_view device_id, const transport::DeviceFile& file);

// The records of `history` about this recorder file, in their order.
std::vector<core::json::Value> history_records_for_source(const std::vector<core::json::Value>& history,
                                                          std::string_view device_id, std::string_view identity);

// What the automatic sync shows of an earlier import: the saved copy of a synced file, and the
// completed result of a file whose source could not be verified.
struct SyncResultViews {
  std::function<core::Result<core::json::Value>(std::string_view memo_id, const core::json::Value& record,
                                                const core::json::Value& recording, std::string_view device_id,
                                                const transport::DeviceFile& file, std::string_view identity)>
      saved_copy;
  std::function<core::Result<core::json::Value>(std::string_view device_id, const transport::DeviceFile& file,
                                                std::string_view identity,
                                                const std::vector<core::json::Value>& related)>
      completed_result;
};
// The views over the workspace on `conn` (which outlives them).
SyncResultViews sync_result_views(storage::Connection& conn);

// The `saved_copy` object of an import of the listed file: {memo_id, playable_sha256, source_identity,
// device_id, manual_only, file}.
core::json::Value saved_copy_projection(std::string_view memo_id, const core::json::Value& record,
                                        const core::json::Value& recording, std::string_view device_id,
                                        const transport::DeviceFile& file, std::string_view identity);
// What the workspace holds of the listed file by its result records ({status "imported",
// available, and while available folder_id, saved_copy and the processing states}); none when the
// records disagree or the recording belongs to something else.
std::optional<core::json::Value> saved_copy_status(storage::Connection& conn, std::string_view device_id,
                                                   const transport::DeviceFile& file, std::string_view identity,
                                                   const std::vector<core::json::Value>& records);

// One row per listed file that has something to show, in the order of the live state's `files`.
// `excluded` and `canceled` are the recorder's maps keyed by source identity.
core::json::Value read_sync_records(RecorderService& service, storage::Connection& conn,
                                    std::optional<std::string_view> device_id, const core::json::Value& excluded,
                                    const core::json::Value& canceled, const SyncResultViews& views);
core::json::Value read_sync_records(RecorderService& service, storage::Connection& conn,
                                    std::optional<std::string_view> device_id, const core::json::Value& excluded,
                                    const core::json::Value& canceled);

}  // namespace external_recorder::sync
