/*
 * Removes or syncs one path and reports failure as a core::Status; removal checks the entry's kind
 * before it deletes.
 */
#include "shared/owned_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace shared {

namespace fs = std::filesystem;

core::Status remove_owned_path(const fs::path& path, bool expect_dir) {
  struct stat st {};
  // lstat describes a link itself; stat would follow it and let a link to a directory pass the
  // kind check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(core::os_error_text(errno));
  }
  bool kind_ok = expect_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!kind_ok) return core::fail(std::string(kUnexpectedOwnedEntry), "invalid_data");
  std::error_code ec;
  if (expect_dir) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  // An entry that vanished after the lstat still counts as removed.
  if (ec && ec.value() != ENOENT) return core::fail(core::os_error_text(ec.value()));
  return {};
}

core::Status sync_path(const fs::path& path) {
  // Non-blocking: a FIFO put at the path must not hold the flush.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::fail(core::os_error_text(err));
  return {};
}

}  // namespace shared
