/*
 * Decides whether a recorder file already has a good copy, which takes a record in the management
 * document, a file that still verifies and a workspace memo that keeps the audio itself.
 * imported_copy_intact answers repeated questions from what the service remembers, while
 * confirm_retained_copy checks everything anew and watches the file for changes meanwhile. Missing
 * records and files that do not verify count as "no"; a failed workspace read is passed on as an
 * error.
 */
#include "external_recorder/batches/retained_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/writer.h"

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

namespace {

// Returns the record by value, so the slow checks run after the document's read has ended. Callers
// must test is_object() for a key without a record.
Value kept_copy_of(ManagementDocument& document, std::string_view source_key) {
  return document.read([&](const Value& d) { return json::member(json::member(d, "copies"), std::string(source_key)); });
}

// A copy whose file cannot be proven unchanged is no copy: its errors are a "no".
bool kept_copy_verifies(const Value& copy) {
  auto verified = files::verified_computer_copy(copy);
  return verified && *verified;
}

// Looks the memo up by the record's top-level digest, that of the saved playable file, and not by
// the one in `source_copy`.
core::Result<bool> memo_holds_copy(ManagementDocument& document, std::string_view source_key, const Value& copy) {
  const auto sha = json::as_string(json::member(copy, "sha256"));
  if (!sha) return false;
  struct Listed {
    std::vector<storage::MemoSourcePath> memos;
    std::filesystem::path database;
  };
  const Listed listed = TRY(light_workspace_read<Listed>(document, [&](storage::Connection& c) -> core::Result<Listed> {
    return Listed{TRY(storage::list_recorder_source_memo_paths(c, source_key, *sha)), std::filesystem::path(c.path())};
  }));
  const auto& memos = listed.memos;
  // Only a memo whose audio the workspace itself keeps, in the memo's own folder of `uploads`
  // beside the database, holds the copy: a memo pointing at a file elsewhere (the recorder
  // library's copy among them) would let the original go with nothing of the workspace's own.
  const std::filesystem::path uploads = listed.database.parent_path() / workspace::kUploadsFolderName;
  // With the database at /w/x.db, memo 7 counts with /w/uploads/7/a.wav, but not with
  // /w/uploads/8/a.wav or /w/uploads/7/sub/a.wav. Requiring the normal form keeps ".." from
  // passing the comparison of parent folders.
  return std::any_of(memos.begin(), memos.end(), [&](const storage::MemoSourcePath& memo) {
    const std::filesystem::path audio(memo.source_path);
    return !memo.id.empty() && audio.is_absolute() && audio == audio.lexically_normal() &&
           audio.parent_path() == uploads / memo.id;
  });
}

// Device and inode reveal another file put under the same path; size and modification time reveal
// a rewrite in place.
struct KeptFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const KeptFileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<KeptFileStamp> kept_file_stamp(const Value& copy) {
  const auto path = json::as_string(json::member(copy, "path"));
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(std::string(*path).c_str(), &st) == -1) return std::nullopt;
  return KeptFileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

}  // namespace

core::Result<bool> imported_copy_intact(ManagementDocument& document, std::string_view source_key,
                                        std::string_view session_id) {
  RecorderService& service = *document.service();
  // A remembered "no" is returned just like a "yes", without looking at the file again.
  if (auto known = service.intact_answer(source_key, session_id)) return *known;
  const Value copy = kept_copy_of(document, source_key);
  // The checks run in order and stop at the first "no", so the database is read only for a file
  // that verified. An error from it returns before the answer is noted and is therefore not
  // remembered.
  const bool intact = copy.is_object() && kept_copy_verifies(copy) && TRY(memo_holds_copy(document, source_key, copy));
  service.note_intact_answer(std::string(source_key), std::string(session_id), intact);
  return intact;
}

core::Result<bool> confirm_retained_copy(ManagementDocument& document, const transport::DeviceFile& file,
                                         std::string_view device_id) {
  const auto key = recorder_source_key(device_id, file);
  if (!key) return false;
  const Value copy = kept_copy_of(document, *key);
  if (!copy.is_object()) return false;
  const auto before = kept_file_stamp(copy);
  if (!before || !kept_copy_verifies(copy)) return false;
  if (!TRY(memo_holds_copy(document, *key, copy))) return false;
  // Closes the time between hashing the file and reading the database: a file replaced, rewritten
  // or removed meanwhile no longer matches. A removed file gives no stamp, which differs from
  // `before`.
  if (kept_file_stamp(copy) != before) return false;
  document.service()->note_imported_identity(*key);
  return true;
}

core::Result<std::optional<std::string>> find_memo_for_source(ManagementDocument& document, std::string_view source_key,
                                                              std::string_view playable_sha256) {
  workspace_database::WorkspaceWriter* writer = document.writer();
  if (writer == nullptr) return core::fail(kNoWorkspaceText);
  // The guard holds the writer until the query has returned, as its connection is used only under
  // that lock.
  auto guard = TRY(workspace_database::lock_writer_checked(*writer));
  return storage::find_recorder_source_memo(guard.connection(), source_key, Value(std::string(playable_sha256)));
}

}  // namespace external_recorder::batches
