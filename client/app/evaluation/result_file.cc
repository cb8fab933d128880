#include "evaluation/result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace evaluation {

namespace {

// The harness's one form of the operating system's text, as every other evaluation failure has it.
core::Error os_error() { return core::os_error(errno); }

}  // namespace

core::Status write_json_file(const std::filesystem::path& path, const core::json::Value& value) {
  std::string text;
  try {
    text = core::json::write_pretty(value);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing of a non-empty buffer is an I/O error, as everywhere else.
      const core::Error e = n < 0 ? os_error() : core::os_error(EIO);
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const core::Error e = os_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (::close(fd) != 0) return std::unexpected(os_error());
  return {};
}

}  // namespace evaluation
