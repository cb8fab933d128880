/*
 * Makes sure a folder is a real one, owned by the effective user and with mode 0700, creating it
 * on request. The parent is checked first; then the folder is opened, and its mode is read and
 * changed through the descriptor. The path is compared with the opened folder's device and inode
 * before the mode change and again at the end, so a folder swapped in between is refused.
 */
#include "updates/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/fs.h"
#include "updates/update_files.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::unexpected<core::Error> not_private() { return core::fail(kUpdateStateUnavailable, kUpdateStateUnavailable); }

// Component by component, so "a/./b" or a trailing separator never passes as "a/b".
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
    if (*ia != *ib) return false;
  return ia == a.end() && ib == b.end();
}

bool is_canonical(const fs::path& path) {
  std::error_code ec;
  // canonical needs an existing path, so a missing one gives an error and counts as not canonical.
  const fs::path resolved = fs::canonical(path, ec);
  return !ec && same_components(resolved, path);
}

}  // namespace

bool directory_still_matches(const fs::path& path, uid_t owner, dev_t device, ino_t inode) {
  if (!is_canonical(path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && st.st_dev == device && st.st_ino == inode;
}

core::Status prepare_private_directory(const fs::path& dir, bool create) {
  // The parent of "/" is "/" itself, and a trailing separator as in "/a/b/" leaves no filename;
  // both are refused.
  if (!dir.is_absolute() || !dir.has_parent_path() || dir.parent_path() == dir || !dir.has_filename())
    return not_private();
  const fs::path parent = dir.parent_path();
  if (!is_canonical(parent)) return not_private();
  const uid_t me = ::geteuid();
  struct stat pst {};
  // Whoever can write to the parent could rename the folder and put another in its place.
  if (::lstat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode) || pst.st_uid != me ||
      (pst.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return not_private();

  bool created = false;
  if (create) {
    if (::mkdir(dir.c_str(), 0700) == 0) created = true;
    else if (errno != EEXIST) return not_private();
  }

  core::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return not_private();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) return not_private();
  if (!directory_still_matches(dir, me, st.st_dev, st.st_ino)) return not_private();
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 02700 is also set
  // to 0700.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd.get(), 0700) != 0 || ::fsync(fd.get()) != 0) return not_private();
  }
  // A new folder's name is stored in its parent, so the parent is synced to keep the entry after a
  // crash.
  if (created && !core::fs::fsync_dir(parent)) return not_private();
  if (!directory_still_matches(dir, me, st.st_dev, st.st_ino)) return not_private();
  return {};
}

}  // namespace updates
