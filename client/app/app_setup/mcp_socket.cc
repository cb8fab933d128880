#include "app_setup/mcp_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/unicode.h"

namespace app_setup {

namespace {
core::Error os_error(int err) { return core::Error(core::os_error_text(err)); }
}  // namespace

std::string socket_key(const std::filesystem::path& data_dir) {
  return core::sha256_hex(core::unicode::sanitize_utf8(data_dir.native())).substr(0, 20);
}

core::Result<std::filesystem::path> prepare_socket_path(const std::filesystem::path& data_dir,
                                                        const std::optional<std::filesystem::path>& base) {
  std::error_code ec;
  const std::filesystem::path root = base ? *base : std::filesystem::temp_directory_path(ec);
  if (ec) return core::fail(ec.message());
  const auto dir = root / ("vesperlyn-mcp-" + socket_key(data_dir));
  std::filesystem::create_directories(root, ec);
  if (ec) return core::fail(os_error(ec.value()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return core::fail(os_error(err));
    // Something already stands there: a folder is used (checked below), a link is refused below,
    // anything else is the creation's own failure.
    struct stat existing{};
    if (::lstat(dir.c_str(), &existing) != 0) return core::fail(os_error(errno));
    if (!S_ISDIR(existing.st_mode) && !S_ISLNK(existing.st_mode)) return core::fail(os_error(err));
  }

  // Everything below acts on the opened folder itself, so a link swapped in between the checks
  // cannot redirect the mode change or the removal.
  core::fs::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ELOOP || errno == ENOTDIR) return core::fail(kInvalidSocketDirText);
    return core::fail(os_error(errno));
  }
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0) return core::fail(os_error(errno));
  // The name is predictable: a folder someone else made first is never used.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return core::fail(kInvalidSocketDirText);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return core::fail(os_error(errno));

  const auto socket = dir / "service.sock";
  if (::fstatat(folder.get(), "service.sock", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::fail(kInvalidSocketFileText);
    if (::unlinkat(folder.get(), "service.sock", 0) != 0 && errno != ENOENT) return core::fail(os_error(errno));
  }
  return socket;
}

}  // namespace app_setup
