#pragma once
// Narrow queries over `memo_meta` that other services need without loading whole memos: merge
// lineage checks and repairs, merge claims, the recorder lookups, the trash purge scan and the
// source-name check of imports.
//
// Each runs on the connection it is given and opens no transaction of its own; a caller that needs
// atomicity wraps it. Only the two `remove_merged_into_*` repairs write (writer lock needed).
// Failures are SQLite's display text (a column of an unexpected type included), except where noted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace storage {

inline constexpr std::string_view kRecordingNotFound = "Recording not found";

struct PurgeCandidate {
  int64_t seq = 0;
  std::string id;
  bool operator==(const PurgeCandidate&) const = default;
};

// `secs` is read as any number: capture times are stored as integers by some writers and as reals
// by others, and one real must not fail the whole device's list.
struct CaptureTimingRow {
  std::optional<double> secs;
  std::optional<double> duration;
  std::optional<double> recorder_file_duration;
  bool operator==(const CaptureTimingRow&) const = default;
};

struct MemoSourcePath {
  std::string id;
  std::string source_path;
  bool operator==(const MemoSourcePath&) const = default;
};

// --- Merge lineage and claims.
// Follows `merge_sources` (elements with a text `memo_id`) from the ids; every memo is visited once,
// so cycles end. True when every reached id has a memo that is not purging (an empty list: true).
core::Result<bool> merge_sources_present(Connection& conn, const std::vector<std::string>& ids);
// `references`: JSON text of [{memo_id, summary_id?}]. True when every referenced memo and its whole
// lineage is live, and every named summary document exists and is not deleted.
core::Result<bool> history_references_available(Connection& conn, std::string_view references);
// Removes `memo_id` from every memo's `merged_into` (unreadable metas are passed over); true when a
// memo with that id exists.
core::Result<bool> remove_merged_into_references(Connection& conn, std::string_view memo_id);
// The same repair limited to the owner's sources in `trash_merge_edges`.
core::Status remove_merged_into_from_sources(Connection& conn, std::string_view owner_id);
core::Result<std::optional<std::string>> merge_claim_memo_id(Connection& conn, std::string_view claim_id);
// Newest non-purging merged memo of that request (trashed ones included).
core::Result<std::optional<std::string>> find_merged_memo_by_request(Connection& conn, std::string_view request_id);
// The stored meta, purging and trashed memos included; any query failure is "Recording not found".
core::Result<core::json::Value> load_memo_meta_value(Connection& conn, std::string_view memo_id);

// --- Recorder lookups (newest first unless noted).
// `sha256`: a JSON string, or anything else for "no hash" (which then matches only memos without one).
core::Result<std::optional<std::string>> find_recorder_source_memo(Connection& conn, std::string_view identity,
                                                                   const core::json::Value& sha256);
core::Result<std::vector<MemoSourcePath>> list_recorder_source_memo_paths(Connection& conn, std::string_view identity,
                                                                          std::string_view sha256);
core::Result<std::vector<std::string>> list_merged_memos_waiting_for_speakers(Connection& conn);
// No defined order.
core::Result<std::vector<CaptureTimingRow>> list_device_capture_timings(Connection& conn, std::string_view exclude_id,
                                                                        std::string_view device_id,
                                                                        std::string_view qualification_version);
// An empty device id lists every device.
core::Result<std::vector<std::string>> list_silence_filtered_memos(Connection& conn, std::string_view device_id);
// Ordered by device id.
core::Result<std::vector<std::string>> list_reconstruction_devices(Connection& conn);
// Ordered by folder id.
core::Result<std::vector<std::string>> list_reconstruction_folders(Connection& conn, std::string_view device_id);
// An empty folder id selects the memos without a text `folder_id`.
core::Result<std::vector<std::string>> list_reconstruction_folder_memos(Connection& conn, std::string_view device_id,
                                                                        std::string_view folder_id);
core::Result<std::vector<std::string>> list_recorder_memos_for_ai(Connection& conn);

// --- Trash and imports.
// Up to `limit` rows after `after_seq`, ascending: purging memos, and trashed ones whose `deleted_at`
// is at or before `cutoff` (compared as instants). Without a cutoff only purging memos.
core::Result<std::vector<PurgeCandidate>> list_purge_candidates(Connection& conn, int64_t after_seq, int64_t limit,
                                                                const std::optional<std::string>& cutoff);
// Any memo, purging and trashed ones included.
core::Result<bool> memo_exists_with_source_name(Connection& conn, std::string_view source_name);

}  // namespace storage
