/*
 * Opens a path, checks through fstat that it is a regular file within the size limit, and reads it
 * whole into a string. Depending on follow_final_link, the descriptor comes from the owned-file
 * opener or from a plain open; both ways leave it in fd and share the checks and the read loop
 * that follow. Failures come back as a SmallFileError whose kind separates absence, excess size
 * and the rest.
 */
#include "shared/small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/owned_file.h"

namespace shared {

std::expected<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                                   const SmallFileOptions& options) {
  core::fs::UniqueFd fd;
  if (!options.follow_final_link) {
    auto owned = core::fs::open_owned_file(path, O_RDONLY, core::fs::kOwnedReadableByOthers);
    if (!owned) {
      const core::Error& e = owned.error();
      if (e.reason_code == core::fs::kOwnedMissing) return std::unexpected(SmallFileError{SmallFileFailure::Missing, e.message});
      // A folder in the file's place is left where it is.
      struct stat st {};
      // lstat examines the path itself, so a symbolic link to a folder counts as a link and can
      // still be set aside.
      if (core::fs::is_owned_file_refusal(e) && !options.set_aside_role.empty() &&
          !(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        (void)core::fs::set_aside(path, e.reason_code, options.set_aside_role);
      return std::unexpected(SmallFileError{SmallFileFailure::Unusable, e.reason_code.empty() ? e.message : e.reason_code});
    }
    fd = std::move(*owned);
  } else {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the S_ISREG test then
    // refuses it.
    fd = core::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      const int err = errno;
      return std::unexpected(SmallFileError{err == ENOENT ? SmallFileFailure::Missing : SmallFileFailure::Unusable,
                                            core::os_error_text(err)});
    }
  }
  struct stat st {};
  // Asking the descriptor rather than the path ties type and size to the file being read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) == -1) {
    return std::unexpected(SmallFileError{SmallFileFailure::Unusable, core::os_error_text(errno)});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError{SmallFileFailure::Unusable, "not a regular file"});
  // The limit is inclusive: with the default, 65536 bytes pass and 65537 do not.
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
