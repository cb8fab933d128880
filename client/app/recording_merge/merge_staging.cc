/*
 * Works out, guards and clears the two folders a merge writes to. staging_paths derives both from
 * the canonical workspace, and the object it returns removes them on destruction, sparing the
 * final folder once remove_final is cleared. What a crash leaves is handled by
 * recover_merge_staging, which matches the receipt in each staging folder against the memo
 * records.
 */
#include "recording_merge/merge_staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/fs.h"
#include "core/owned_file.h"
#include "core/json.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/record_store.h"

namespace recording_merge {

namespace fs = std::filesystem;

namespace {

// Modification times are cut to whole seconds below, which can add almost a second to an age; at
// 3601 a folder that passes is still over an hour old.
constexpr auto kOrphanAge = std::chrono::seconds(3601);

// Compares whole components, not text: /w/uploads/ab is not inside /w/uploads/a, though the string
// starts the same.
bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// A path that fails the ownership test is left alone, and removal errors are dropped because
// destructors call this.
void remove_owned(const fs::path& dir) {
  if (!ensure_owned_directory(dir)) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

core::Status ensure_owned_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return core::fail(std::string(kNotOwnedPath));
  for (const auto& part : dir)
    if (part == "..") return core::fail(std::string(kNotOwnedPath));
  // Checks each prefix in turn, so /w/uploads/x tests /, /w, /w/uploads and /w/uploads/x. lstat
  // does not follow links, so a symlink fails S_ISDIR even when it points to a folder.
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return core::fail(std::string(kSymlinkInPath));
    }
    if (errno != ENOENT) return core::fail(core::os_error_text(errno));
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    // EEXIST means something appeared between lstat and mkdir; it is accepted only if a second
    // lstat finds a real folder.
    if (errno != EEXIST) return core::fail(core::os_error_text(errno));
    if (::lstat(prefix.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return core::fail(std::string(kPathChanged));
  }
  return {};
}

// Resolving the workspace first keeps a symlink in its own path from failing
// ensure_owned_directory later.
fs::path canonical_workspace(const fs::path& dir) {
  std::error_code ec;
  auto c = fs::canonical(dir, ec);
  return ec ? dir : c;
}

MergeStagingPaths::~MergeStagingPaths() {
  remove_owned(staging);
  if (remove_final) remove_owned(final_dir);
}

MergeStagingPaths staging_paths(const fs::path& workspace_dir, const std::string& memo_id) {
  const auto root = canonical_workspace(workspace_dir);
  return MergeStagingPaths(root / kStagingFolderName / memo_id, root / "uploads" / memo_id);
}

void recover_merge_staging(const fs::path& workspace_dir, storage::Connection& writer, const core::Clock& clock) {
  std::error_code ec;
  const auto root = fs::canonical(workspace_dir, ec);
  if (ec) return;
  const auto staging_root = root / kStagingFolderName;
  const auto uploads = root / "uploads";
  if (!ensure_owned_directory(staging_root) || !ensure_owned_directory(uploads)) return;
  fs::directory_iterator it(staging_root, ec), end;
  if (ec) return;
  // The entries are collected before any is handled, because the loop below removes them from the
  // folder being listed.
  std::vector<fs::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = core::fs::read_owned_file_or_set_aside(entry / kReceiptName, "merge-receipt", 1 << 16,
                                                       core::fs::kOwnedReadableByOthers);
    std::optional<core::json::Value> receipt;
    if (text)
      if (auto parsed = core::json::parse(*text)) receipt = std::move(*parsed);
    if (!receipt) {
      const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (clock.wall_now() - modified >= kOrphanAge) fs::remove_all(entry, ec);
      continue;
    }
    const auto memo_id = core::json::as_string(core::json::member(*receipt, "memo_id"));
    const auto& version = core::json::member(*receipt, "version");
    // The id names a folder under uploads that may be deleted, so it must be a UUID and equal the
    // staging folder's own name. A receipt failing any of these tests leaves its folder in place.
    if (!memo_id || !core::canonical_uuid(*memo_id) || !version.is_number_integer() || version.get<int64_t>() != 1 ||
        entry.filename().string() != *memo_id)
      continue;
    const std::string id(*memo_id);
    auto found = workspace_database::find_record(writer, "memo", id);
    // A failed lookup proves nothing about the record, so both folders stay; only a lookup that
    // succeeds and finds none leads to removing the final folder.
    if (!found) continue;
    if (!*found) {
      auto paths = storage::list_memo_source_paths(writer);
      if (!paths) continue;
      const auto final_dir = uploads / id;
      bool referenced = false;
      for (const auto& p : *paths) {
        if (core::unicode::trim(p).empty()) continue;
        // Both sides of the comparison are canonical. A path that no longer resolves cannot point
        // into the final folder and is passed over.
        auto resolved = fs::canonical(p, ec);
        if (ec) continue;
        if (inside(resolved, final_dir)) referenced = true;
      }
      if (!referenced) remove_owned(final_dir);
    }
    fs::remove_all(entry, ec);
  }
}

}  // namespace recording_merge
