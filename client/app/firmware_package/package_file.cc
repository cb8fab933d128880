#include "firmware_package/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/digest.h"
#include "core/unicode.h"

namespace firmware_package {

namespace {

std::unexpected<core::Error> package_file_refusal(const char* code) { return core::fail(code, code); }

constexpr size_t kReadChunk = 1 << 20;

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

core::Result<PackageFileIdentity> read_package_file(const std::filesystem::path& path, bool keep_bytes) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return package_file_refusal("firmware_inspect_not_file");
  struct stat first {};
  if (::lstat(text.c_str(), &first) != 0)
    return package_file_refusal(errno == ENOENT ? "firmware_inspect_not_found" : "firmware_inspect_read_failed");
  if (!S_ISREG(first.st_mode)) return package_file_refusal("firmware_inspect_not_file");
  if (first.st_size == 0) return package_file_refusal("firmware_inspect_empty");
  if (static_cast<uint64_t>(first.st_size) > kMaxPackageFileBytes) return package_file_refusal("firmware_inspect_too_large");
  if (!path.has_filename()) return package_file_refusal("firmware_inspect_not_file");

  FileCloser file{::open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    switch (errno) {
      case ELOOP:
      case EINVAL: return package_file_refusal("firmware_inspect_not_file");
      case ENOENT: return package_file_refusal("firmware_inspect_not_found");
      case ENOSYS:
      case EOPNOTSUPP: return package_file_refusal("firmware_inspect_unsupported");
      default: return package_file_refusal("firmware_inspect_read_failed");
    }
  }
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return package_file_refusal("firmware_inspect_read_failed");
  if (!S_ISREG(opened.st_mode)) return package_file_refusal("firmware_inspect_not_file");
  if (opened.st_dev != first.st_dev || opened.st_ino != first.st_ino) return package_file_refusal("firmware_inspect_changed");
  if (opened.st_size == 0) return package_file_refusal("firmware_inspect_empty");
  if (static_cast<uint64_t>(opened.st_size) > kMaxPackageFileBytes) return package_file_refusal("firmware_inspect_too_large");
  const uint64_t expected = static_cast<uint64_t>(opened.st_size);

  PackageFileIdentity identity;
  identity.file_name = core::unicode::sanitize_utf8(path.filename().native());
  std::vector<uint8_t> bytes;
  if (keep_bytes) bytes.reserve(expected);
  std::vector<uint8_t> chunk(kReadChunk);
  core::Sha256 digest;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return package_file_refusal("firmware_inspect_read_failed");
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > kMaxPackageFileBytes) return package_file_refusal("firmware_inspect_too_large");
    const std::span<const uint8_t> got(chunk.data(), static_cast<size_t>(n));
    digest.update(got);
    if (keep_bytes) bytes.insert(bytes.end(), got.begin(), got.end());
  }
  struct stat last {};
  if (::fstat(file.fd, &last) != 0) return package_file_refusal("firmware_inspect_read_failed");
  if (total != expected || static_cast<uint64_t>(last.st_size) != expected || !same_mtime(opened, last))
    return package_file_refusal("firmware_inspect_changed");
  identity.sha256 = digest.finish_hex();
  identity.size = total;
  if (keep_bytes) identity.bytes = std::move(bytes);
  return identity;
}

}  // namespace firmware_package
