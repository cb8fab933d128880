#include "app_setup/mcp_socket.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error(errno));

  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return core::fail(os_error(errno));
  // A link, anything but a directory, another user's folder or one others can enter is refused:
  // the name is predictable, so someone else may have made it first.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return core::fail(kInvalidSocketDirText);

  const auto socket = dir / "service.sock";
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::fail(kInvalidSocketFileText);
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return core::fail(os_error(errno));
  }
  return socket;
}

}  // namespace app_setup
