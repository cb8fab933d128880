#include "transcript_timing/media_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "core/digest.h"

namespace transcript_timing {

core::Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return core::fail(std::strerror(errno));
  if (!(st.stx_mask & STATX_MTIME)) return core::fail("Modification time is not available");
  FileIdentity id;
  id.device = static_cast<int64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  id.inode = st.stx_ino;
  id.ctime_sec = st.stx_ctime.tv_sec;
  id.ctime_nsec = st.stx_ctime.tv_nsec;
  if (st.stx_mask & STATX_BTIME) id.birth = std::pair<int64_t, int64_t>(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  id.size = st.stx_size;
  id.mtime_sec = st.stx_mtime.tv_sec;
  id.mtime_nsec = st.stx_mtime.tv_nsec;
  return id;
}

MediaHashCache::MediaHashCache(Hasher hasher) : hasher_(std::move(hasher)) {
  // The system's own text, without the path, as every other failure of the check reads.
  if (!hasher_) hasher_ = [](const std::filesystem::path& p) { return core::sha256_file_checked(p, nullptr); };
}

// The file at the path as given is the one read: folding ".." by hand would step out of a symbolic
// link's target. Paths compare component by component, so redundant separators are one key.
core::Result<std::string> MediaHashCache::sha256(const std::filesystem::path& path) {
  auto before = TRY(file_identity(path));
  {
    auto guard = TRY(mu_.lock());
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.first == before) return it->second.second;
  }
  auto hash = TRY(hasher_(path));
  auto after = TRY(file_identity(path));
  if (after != before) return core::fail("Audio changed during identity validation");
  auto guard = TRY(mu_.lock());
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_.insert_or_assign(path, std::pair(before, hash));
  return hash;
}

size_t MediaHashCache::size() {
  auto guard = mu_.lock();
  return guard ? entries_.size() : 0;
}

core::Result<std::string> cached_file_sha256(const std::filesystem::path& path) {
  static MediaHashCache cache;
  return cache.sha256(path);
}

}  // namespace transcript_timing
