#pragma once
// Record access of the workspace service: plain reads by kind and id, the two read transactions
// over one memo and their snapshot forms (a pooled read connection, the writer as fallback), the
// per-recording preview locks, folder deletion and small shared operations.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace/workspace_state.h"

namespace workspace {

using core::json::Value;

inline constexpr std::string_view kInvalidRecordingId = "Invalid recording ID";
inline constexpr std::string_view kPreviewsBusy = "Audio previews are busy. Try again shortly.";
inline constexpr size_t kMaxPreviewLocks = 16;

// The decorated memo, read inside one deferred transaction.
core::Result<Value> load_memo_in_transaction(storage::Connection& conn, std::string_view memo_id);
// The memo state projection with the stored integrity attached, inside one deferred transaction.
core::Result<Value> load_memo_state_in_transaction(storage::Connection& conn, std::string_view memo_id);

// Light snapshots: a pooled connection; any refusal but re-entrance falls back to the writer.
core::Result<Value> read_memo_snapshot(WorkspaceState& ws, std::string_view memo_id,
                                       std::source_location site = std::source_location::current());
// What the processing worker decides on once a job has run; needs no workspace state, only its
// read connections and writer.
core::Result<Value> read_memo_state_snapshot(workspace_database::SnapshotTarget db, std::string_view memo_id,
                                             std::source_location site = std::source_location::current());

// The per-recording preview lock: one slot, shared by every request for the same memo folder. Keep
// the handle while holding or waiting; at most 16 memos have one at a time.
using PreviewLock = std::shared_ptr<std::timed_mutex>;
core::Result<PreviewLock> preview_lock(const std::filesystem::path& data_dir, std::string_view memo_id);
size_t live_preview_locks();

struct FolderDeletion {
  int64_t moved_out = 0;
  int64_t trashed_relabelled = 0;
  bool operator==(const FolderDeletion&) const = default;
};
// Writer connection, writer lock held by the caller.
core::Result<FolderDeletion> delete_folder(storage::Connection& writer, std::string_view folder_id,
                                           std::string_view folder_name);

// The empty id succeeds without a lookup; otherwise the folder record must load.
core::Status ensure_folder_exists(storage::Connection& conn, std::string_view folder_id);

// Joins consecutive pieces of one original passage (contiguous byte ranges).
std::vector<Value> merge_passage_pieces(const std::vector<Value>& segments);

// How far publishing an export file got, for the "export_failed" diagnostic event.
enum class PublicationStage { UnpublishedWrite, BeforePublication, BeforeRename, Published, Unknown };
enum class CleanupOutcome { NotObserved, Completed, Failed };
struct PublicationLabels {
  std::string publication_state;
  std::string cleanup_state;
};
PublicationLabels publication_state_label(PublicationStage stage, CleanupOutcome cleanup);

}  // namespace workspace
