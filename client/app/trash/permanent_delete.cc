/*
 * Deletes a recording in three stages: mark it in the database, remove its files, then remove its
 * rows. remove_recording_storage runs the stages and takes the writer lock separately for the
 * first and last. delete_permanently wraps it with the purge lock and journal events, and
 * delete_permanently_task turns the outcome into a route reply. An error in the file stage leaves
 * the memo marked and its rows in place, so a later attempt can go through the same stages again.
 */
#include "trash/permanent_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fault.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "storage/backup.h"
#include "trash/memo_purge.h"
#include "trash/purge_services.h"
#include "workspace/workspace.h"
#include "workspace_database/writer.h"

namespace trash {

namespace fs = std::filesystem;

namespace {

core::Status fault_point(std::string_view name) {
  if (auto err = core::fault::hit(name)) return core::fail(core::os_error_text(*err));
  return {};
}

core::Result<workspace_database::WriterGuard> lock_writer(workspace::WorkspaceState& ws) {
  return workspace_database::lock_writer_checked(ws.writer());
}

core::Status remove_storage_files(workspace::WorkspaceState& ws, std::string_view memo_id,
                                  const std::vector<std::string>& affected) {
  const auto services = purge_services();
  const fs::path uploads = ws.data_dir() / workspace::kUploadsFolderName;
  struct stat st {};
  // lstat does not follow links, so an uploads entry that is a symbolic link is refused as not
  // being a directory. If the folder is missing there is no audio to remove, but clips and traces
  // are still cleaned.
  if (::lstat(uploads.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::fail(core::os_error_text(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return core::fail(std::string(kInvalidStorageDirectory));
  } else {
    TRY(fault_point("trash.remove_memo_folder"));
    TRY(remove_owned_path(uploads / std::string(memo_id), true));
    TRY(fault_point("trash.sync_uploads"));
    // Flushes the folder's removal before the finish phase deletes the rows that would let a later
    // attempt find it.
    TRY(sync_path(uploads));
  }
  TRY(fault_point("trash.remove_clips"));
  if (services->remove_audio_clip_files) TRY(services->remove_audio_clip_files(ws.data_dir()));
  TRY(fault_point("trash.sweep_traces"));
  if (services->sweep_traces) TRY(services->sweep_traces(ws.data_dir(), affected));
  TRY(fault_point("trash.sync_workspace"));
  TRY(sync_path(ws.data_dir()));
  return {};
}

}  // namespace

core::Result<bool> remove_recording_storage(workspace::WorkspaceState& ws, std::string_view memo_id,
                                            bool expired_only, const core::Clock& clock) {
  // Only the canonical form names a memo folder and a memo row; anything else could address
  // storage that is not this memo's.
  auto canonical = core::canonical_uuid(memo_id);
  // A different spelling of a valid id is refused, not converted.
  if (!canonical || *canonical != memo_id)
    return core::fail(std::string(workspace::kInvalidRecordingIdentity));
  std::vector<std::string> affected;
  {
    auto writer = TRY(lock_writer(ws));
    bool started = TRY(workspace::begin_memo_purge(writer.connection(), memo_id, expired_only, clock));
    if (!started) return false;
    // Read under the same lock as the mark, then used for both the traces and the finish phase, so
    // both work on the same set of memos.
    affected = TRY(workspace::merge_affected_ids(writer.connection(), memo_id));
  }
  TRY(remove_storage_files(ws, memo_id, affected));
  {
    auto writer = TRY(lock_writer(ws));
    TRY(workspace::finish_memo_purge(writer.connection(), memo_id, affected));
  }
  // Reached only once the finish phase has succeeded; a skipped or failed deletion leaves these
  // backups alone.
  storage::remove_pre_v1_backups(ws.data_dir(), "permanent_delete");
  return true;
}

// Records a fixed error class instead of the actual error text.
void record_purge_failure(std::string_view operation_id, std::string_view memo_id) {
  runtime_journal::record("trash", "trash_delete_failed",
                          {{"operation_id", operation_id},
                           {"memo_id", memo_id},
                           {"error_class", "permanent_delete_failed"},
                           {"outcome", "failed"}});
}

core::Result<bool> delete_permanently(workspace::WorkspaceState& ws, std::string_view memo_id,
                                      const core::Clock& clock) {
  // One id ties the started event to its finished or failed counterpart.
  std::string operation_id = core::new_uuid_v4();
  runtime_journal::record("trash", "trash_purge_started",
                          {{"operation_id", operation_id}, {"memo_id", memo_id}});
  // The lambda limits the purge lock to the deletion itself; it is released before the outcome is
  // journaled.
  core::Result<bool> outcome = [&]() -> core::Result<bool> {
    std::unique_lock purge(ws.purge_lock());
    return remove_recording_storage(ws, memo_id, false, clock);
  }();
  if (!outcome) {
    record_purge_failure(operation_id, memo_id);
    return outcome;
  }
  runtime_journal::record("trash", "trash_purge_finished",
                          {{"operation_id", operation_id},
                           {"memo_id", memo_id},
                           {"outcome", *outcome ? "completed" : "skipped"}});
  return outcome;
}

// Takes the id and the hold by value, so the task owns both for as long as it runs.
core::Result<core::json::Value> delete_permanently_task(workspace::WorkspaceState& ws, std::string memo_id,
                                                        workspace::DeletionLock::Hold hold) {
  auto deleted = delete_permanently(ws, memo_id);
  hold.release();
  if (!deleted) return std::unexpected(deleted.error());
  // False means that no such memo exists or that it is not in the Trash; both give the same
  // message.
  if (!*deleted) return core::fail(std::string(kMoveToTrashFirst));
  return core::json::Value{{"ok", true}};
}

}  // namespace trash
