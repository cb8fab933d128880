#include "core/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/journal.h"

namespace core::fs {

namespace {

Error refusal(std::string_view reason) { return Error(std::string(kOwnedFileRefusedText), std::string(reason)); }

// Why a file opened without following links is not ours, or nullopt when it is.
std::optional<std::string_view> refusal_of(const struct stat& st, mode_t tolerated_bits) {
  if (!S_ISREG(st.st_mode)) return kOwnedNotRegular;
  if (st.st_uid != ::geteuid()) return kOwnedOtherOwner;
  const mode_t loose = S_ISUID | S_ISGID | S_ISVTX | ((S_IRWXG | S_IRWXO) & ~(tolerated_bits & kOwnedReadableByOthers));
  if ((st.st_mode & loose) != 0) return kOwnedLooseMode;
  if (st.st_nlink != 1) return kOwnedSeveralLinks;
  return std::nullopt;
}

std::string dated_suffix(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format(".{:04}{:02}{:02}T{:02}{:02}{:02}Z.refused", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool is_owned_file_refusal(const Error& error) {
  static constexpr std::array kReasons{kOwnedNotRegular, kOwnedLink, kOwnedOtherOwner, kOwnedLooseMode,
                                       kOwnedSeveralLinks};
  for (std::string_view r : kReasons)
    if (error.reason_code == r) return true;
  return false;
}

Result<UniqueFd> open_owned_file(const stdfs::path& path, int flags, mode_t tolerated_bits) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  UniqueFd fd(::open(path.c_str(), (flags & ~O_CREAT) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(Error(os_error_text(err), std::string(kOwnedMissing)));
    if (err == ELOOP) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(refusal(kOwnedLink));
    }
    // A folder opened for writing; a FIFO or socket opened for writing with no one reading.
    if (err == EISDIR || err == ENXIO || err == ENODEV) return std::unexpected(refusal(kOwnedNotRegular));
    return std::unexpected(os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (auto why = refusal_of(st, tolerated_bits)) return std::unexpected(refusal(*why));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) return std::unexpected(os_error(errno));
  return fd;
}

Result<std::string> read_owned_file(const stdfs::path& path, std::optional<uint64_t> max_bytes,
                                    mode_t tolerated_bits) {
  UniqueFd fd = TRY(open_owned_file(path, O_RDONLY, tolerated_bits));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (max_bytes && static_cast<uint64_t>(st.st_size) > *max_bytes) return fail("file is too large");
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == -1) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size from fstat is stale when the file grows while it is read.
    if (max_bytes && out.size() > *max_bytes) return fail("file is too large");
  }
  return out;
}

Result<stdfs::path> set_aside(const stdfs::path& path, std::string_view reason, std::string_view role,
                              const Clock& clock) {
  const std::string base = path.filename().string() + dated_suffix(clock);
  stdfs::path aside;
  Status moved = fail("no free name");
  // rename(2) moves a link itself, never what it points at.
  for (int n = 0; n < 100 && !moved; ++n) {
    aside = path.parent_path() / (n == 0 ? base : fmt::format("{}.{}", base, n));
    moved = rename_noreplace(path, aside);
    if (!moved) {
      struct stat st {};
      if (::lstat(aside.c_str(), &st) != 0) break;  // not a clash of names: give up
    }
  }
  runtime_journal::record_at_level(
      "app", "file_set_aside",
      {{"reason_code", reason}, {"file_role", role}, {"outcome", moved ? "applied" : "failed"}}, "warn");
  if (!moved) return std::unexpected(moved.error());
  return aside;
}

Result<std::string> read_owned_file_or_set_aside(const stdfs::path& path, std::string_view role,
                                                 std::optional<uint64_t> max_bytes, mode_t tolerated_bits) {
  auto bytes = read_owned_file(path, max_bytes, tolerated_bits);
  // A folder in the file's place is left where it is: it may hold what someone keeps there.
  struct stat st {};
  if (!bytes && is_owned_file_refusal(bytes.error()) && !(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    (void)set_aside(path, bytes.error().reason_code, role);
  return bytes;
}

}  // namespace core::fs
