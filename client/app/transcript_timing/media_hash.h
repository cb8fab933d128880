#pragma once
// Content identity of media files: the SHA-256 of a file's bytes, cached per path for as long as
// the file system reports the same identity for it, so repeated checks of a long recording cost
// one metadata query instead of a full read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/poison_mutex.h"

namespace transcript_timing {

struct FileIdentity {
  int64_t device = 0;
  uint64_t inode = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  std::optional<std::pair<int64_t, int64_t>> birth;  // absent when the file system cannot tell
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Follows symbolic links; the error is the operating system's text.
core::Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The table behind cached_file_sha256. The lock is held for lookup and insertion only, never while
// a file is read. Holds at most 513 entries: an insertion into a table of more than 512 empties it.
class MediaHashCache {
 public:
  using Hasher = std::function<core::Result<std::string>(const std::filesystem::path&)>;
  static constexpr size_t kMaxEntries = 512;

  explicit MediaHashCache(Hasher hasher = {});
  core::Result<std::string> sha256(const std::filesystem::path& path);
  size_t size();

 private:
  Hasher hasher_;
  core::PoisonableMutex mu_;
  std::map<std::filesystem::path, std::pair<FileIdentity, std::string>> entries_;  // guarded by mu_
};

// Lower-case hex SHA-256 of the file, from the process-wide cache; fails with "Audio changed
// during identity validation" when the file changed while it was read.
core::Result<std::string> cached_file_sha256(const std::filesystem::path& path);

}  // namespace transcript_timing
