#include "shared/small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fs.h"

namespace shared {

std::expected<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                                   const SmallFileOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!options.follow_final_link) flags |= O_NOFOLLOW;
  core::fs::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    return std::unexpected(SmallFileError{err == ENOENT ? SmallFileFailure::Missing : SmallFileFailure::Unusable,
                                          core::os_error_text(err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == -1) {
    return std::unexpected(SmallFileError{SmallFileFailure::Unusable, core::os_error_text(errno)});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{SmallFileFailure::Unusable, "not a regular file"});
  if (static_cast<uint64_t>(st.st_size) > options.max_bytes) {
    return std::unexpected(SmallFileError{SmallFileFailure::TooLarge, "file is too large"});
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == -1) {
      if (errno == EINTR) continue;
      return std::unexpected(SmallFileError{SmallFileFailure::Unusable, core::os_error_text(errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size from fstat can be stale when the file grows while it is read.
    if (out.size() > options.max_bytes) {
      return std::unexpected(SmallFileError{SmallFileFailure::TooLarge, "file is too large"});
    }
  }
  return out;
}

}  // namespace shared
