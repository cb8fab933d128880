#include "core/fs.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fault.h"
#include "core/uuid.h"

namespace core::fs {
namespace {

std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

// Runs a step after its fault point: an armed point stands in for the syscall failing with its errno.
// Returns 0 or the errno.
template <class F>
int step(std::string_view point, F&& syscall_returning_minus_one_on_error) {
  if (auto injected = fault::hit(point)) return *injected;
  if (syscall_returning_minus_one_on_error() == -1) return errno;
  return 0;
}

// Returns 0 or the errno; a zero-byte write of a non-empty buffer counts as an I/O error.
int write_all_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n == -1) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Permission denied (either errno), would block, interrupted: what a moment's scanner or indexer
// holding the file gives.
bool retryable(int err) {
  return err == EACCES || err == EPERM || err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

stdfs::path folder_of(const stdfs::path& p) {
  stdfs::path parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

// "a/b/" names the folder "a/b"; without this lstat("link/") would follow a symbolic link.
stdfs::path without_trailing_separator(const stdfs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return stdfs::path(s);
}

// Creates `path` exclusively and marks it live for sweep_stale_temps; returns 0 or the errno. The
// lock belongs to the open file, so the duplicate in `held` keeps it while `fd` is closed.
int create_temp(const stdfs::path& path, mode_t mode, TempFile& out) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return errno;
  // Where flock is unsupported the sweep's age rule alone holds.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  out.held.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  out.path = path;
  out.fd = std::move(fd);
  return 0;
}

// One attempt at atomic_replace; returns 0 or the errno of the failed step. The temp file never
// outlives a failed attempt.
int replace_once(const stdfs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  const stdfs::path temp = temp_path_for(target, options.naming, options.hidden_stem);
  if (options.naming == TempNaming::TargetDotTmp) {
    // The name is fixed, so a temp left by a crash would otherwise fail every later save.
    ::unlink(temp.c_str());
  }
  TempFile created;
  int err = step("atomic_replace.open", [&] {
    const int e = create_temp(temp, options.mode, created);
    errno = e;
    return e == 0 ? 0 : -1;
  });
  if (err != 0) return err;
  UniqueFd& fd = created.fd;

  auto give_up = [&](int e) {
    fd.reset();
    ::unlink(temp.c_str());
    return e;
  };
  if (auto injected = fault::hit("atomic_replace.write")) return give_up(*injected);
  if (const int e = write_all_raw(fd.get(), bytes); e != 0) return give_up(e);
  if (options.fsync) {
    err = step("atomic_replace.fsync", [&] { return ::fsync(fd.get()); });
    if (err != 0) return give_up(err);
  }
  if (::close(fd.release()) == -1) return give_up(errno);
  err = step("atomic_replace.rename", [&] { return ::rename(temp.c_str(), target.c_str()); });
  if (err != 0) return give_up(err);
  // The new content is in place; a failed folder sync still means it may not survive a power loss.
  if (auto injected = fault::hit("atomic_replace.fsync_dir")) return *injected;
  UniqueFd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) == -1) return errno;
  return 0;
}

// Creates every missing component of `dir`, the last with `last_mode`, the others with `parent_mode`.
Status make_dirs(const stdfs::path& dir, mode_t parent_mode, mode_t last_mode) {
  const stdfs::path clean = without_trailing_separator(dir);
  stdfs::path so_far;
  auto it = clean.begin();
  const auto end = clean.end();
  while (it != end) {
    so_far /= *it;
    ++it;
    const bool last = it == end;
    if (so_far == "/") continue;
    if (::mkdir(so_far.c_str(), last ? last_mode : parent_mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return os_fail(err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

std::string refusal_text(const stdfs::path& dir) {
  return fmt::format("Refusing folder {}: not a private folder of this user", dir.string());
}

// The per-component fallback for kernels without openat2: every component opened O_NOFOLLOW below
// the previous one. ".." and absolute paths are refused outright (openat2 also refuses escapes).
Result<int> open_beneath_walk(int dirfd, const stdfs::path& relative, int flags, mode_t mode) {
  if (relative.is_absolute()) return os_fail(EXDEV);
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return os_fail(EXDEV);
    parts.push_back(s);
  }
  if (parts.empty()) return os_fail(ENOENT);
  UniqueFd current;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next == -1) {
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return os_fail(err);
    }
    current.reset(next);
    at = current.get();
  }
  int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd == -1) return os_fail(errno);
  return fd;
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
  if (const int err = write_all_raw(fd, bytes); err != 0) return os_fail(err);
  return {};
}

Result<stdfs::path> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kNulInPathText), "path_contains_nul");
  return stdfs::path(text);
}

stdfs::path temp_path_for(const stdfs::path& target, TempNaming naming, std::string_view hidden_stem) {
  const std::string name = target.filename().string();
  std::string temp_name;
  switch (naming) {
    case TempNaming::TmpPrefix:
      temp_name = fmt::format("tmp-{}-{}", new_uuid_v4(), name);
      break;
    case TempNaming::TargetDotTmp:
      temp_name = name + ".tmp";
      break;
    case TempNaming::ExtensionUuidTmp:
      temp_name = fmt::format("{}.{}.tmp", target.filename().stem().string(), new_uuid_v4());
      break;
    case TempNaming::HiddenUuidTmp:
      temp_name = fmt::format(".{}-{}.tmp", hidden_stem.empty() ? target.filename().stem().string() : std::string(hidden_stem),
                              new_uuid_v4());
      break;
  }
  return target.parent_path() / temp_name;
}

namespace {

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  const auto uuid = Uuid::parse(text);
  return uuid && uuid->version() == 4 && uuid->to_string() == text;
}

// Whether `name` is `prefix`, a UUID v4 and `suffix`, where a separator given as `any_before` or
// `any_after` stands for some non-empty text and that separator between it and the UUID.
bool matches(std::string_view name, std::string_view prefix, std::string_view suffix, char any_before = 0,
             char any_after = 0) {
  constexpr size_t kUuid = 36;
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) return false;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (any_before) {
    if (name.size() < kUuid + 2 || name[name.size() - kUuid - 1] != any_before) return false;
    name.remove_prefix(name.size() - kUuid);
  }
  if (any_after) {
    if (name.size() < kUuid + 2 || name[kUuid] != any_after) return false;
    name = name.substr(0, kUuid);
  }
  return is_uuid_v4_text(name);
}

}  // namespace

bool is_temp_name(std::string_view file_name, TempNaming naming, std::string_view target_name,
                  std::string_view hidden_stem) {
  const bool any = target_name.empty();
  const std::string stem = any ? std::string() : stdfs::path(target_name).stem().string();
  switch (naming) {
    case TempNaming::TmpPrefix:
      // "tmp-<uuid>-<name>"
      if (any) return matches(file_name, "tmp-", "", 0, '-');
      return matches(file_name, "tmp-", fmt::format("-{}", target_name));
    case TempNaming::TargetDotTmp:
      // For any target: "<name>.json.tmp", the name it makes for the program's JSON documents
      // ("locale.json"), the only files written this way; never a hidden one (the helper
      // programs' own temporaries are hidden and written without the lock the sweep respects).
      if (any) return file_name.size() > 9 && file_name.ends_with(".json.tmp") && !file_name.starts_with(".");
      return file_name == fmt::format("{}.tmp", target_name);
    case TempNaming::ExtensionUuidTmp:
      // "<stem>.<uuid>.tmp"
      if (any) return matches(file_name, "", ".tmp", '.');
      return matches(file_name, fmt::format("{}.", stem), ".tmp");
    case TempNaming::HiddenUuidTmp:
      // ".<stem>-<uuid>.tmp"
      if (any && hidden_stem.empty()) return matches(file_name, ".", ".tmp", '-');
      return matches(file_name, fmt::format(".{}-", hidden_stem.empty() ? std::string_view(stem) : hidden_stem), ".tmp");
  }
  return false;
}

Result<TempFile> create_temp_for(const stdfs::path& target, TempNaming naming, mode_t mode,
                                 std::string_view hidden_stem) {
  TempFile out;
  if (const int err = create_temp(temp_path_for(target, naming, hidden_stem), mode, out); err != 0) return os_fail(err);
  return out;
}

namespace {

template <typename Matches>
Result<size_t> sweep_matching(const stdfs::path& dir, const SweepOptions& options, const Matches& is_candidate) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOENT) return size_t{0};
    return os_fail(errno);
  }
  // Names first, then the checks: removing entries while reading the folder could skip some.
  std::vector<std::string> candidates;
  {
    const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd == -1) return os_fail(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      const int err = errno;
      ::close(listing_fd);
      return os_fail(err);
    }
    while (const dirent* entry = ::readdir(listing)) {
      if (is_candidate(entry->d_name)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  const Clock& clock = options.clock ? *options.clock : real_clock();
  const auto now = clock.wall_now();
  size_t removed = 0;
  for (const std::string& name : candidates) {
    struct stat before {};
    if (::fstatat(dir_fd.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == -1) continue;
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid()) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(before.st_mtim.tv_sec) + std::chrono::nanoseconds(before.st_mtim.tv_nsec)));
    if (now - written < options.min_age) continue;
    UniqueFd file(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat opened {};
    if (::fstat(file.get(), &opened) == -1 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) continue;
    // Held: a writer is still at it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == -1 && (errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

Result<size_t> sweep_stale_temps(const stdfs::path& dir, TempNaming naming, std::string_view target_name,
                                 const SweepOptions& options) {
  return sweep_matching(dir, options, [&](const char* name) {
    return is_temp_name(name, naming, target_name, options.hidden_stem);
  });
}

Result<size_t> sweep_interrupted_writes(const stdfs::path& dir, const SweepOptions& options) {
  // One listing for every naming the atomic replace uses.
  return sweep_matching(dir, options, [&](const char* name) {
    for (TempNaming naming : {TempNaming::TmpPrefix, TempNaming::TargetDotTmp, TempNaming::ExtensionUuidTmp,
                              TempNaming::HiddenUuidTmp})
      if (is_temp_name(name, naming, {}, options.hidden_stem)) return true;
    return false;
  });
}

Status atomic_replace(const stdfs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  for (size_t attempt = 0;; ++attempt) {
    const int err = replace_once(target, bytes, options);
    if (err == 0) return {};
    if (!retryable(err) || attempt >= options.retry_waits.size()) return os_fail(err);
    (options.clock ? *options.clock : real_clock()).sleep_for(options.retry_waits[attempt]);
  }
}

Result<std::string> read_file(const stdfs::path& path, std::optional<uint64_t> max_bytes, bool follow_symlinks) {
  // Non-blocking, so that a FIFO in a file's place cannot hold the open; only a regular file is read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_symlinks) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return os_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) == -1) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) return os_fail(errno);
  if (max_bytes && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > *max_bytes)
    return fail("file is too large");
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == -1) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size from fstat can be stale (a growing file) or zero (/proc), so the cap holds while reading.
    if (max_bytes && out.size() > *max_bytes) return fail("file is too large");
  }
  return out;
}

Status write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode, bool fsync) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return os_fail(errno);
  // A half-written new file must not look like a finished one.
  auto give_up = [&](int err) {
    fd.reset();
    ::unlink(path.c_str());
    return os_fail(err);
  };
  if (const int err = write_all_raw(fd.get(), bytes); err != 0) return give_up(err);
  if (fsync && ::fsync(fd.get()) == -1) return give_up(errno);
  if (::close(fd.release()) == -1) return give_up(errno);
  if (fsync) return fsync_dir(folder_of(path));
  return {};
}

Result<int> open_nofollow(const stdfs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd == -1) return os_fail(errno);
  return fd;
}

Result<int> open_beneath(int dirfd, const stdfs::path& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode unless the call may create the file.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int err = 0;
  if (auto injected = fault::hit("open_beneath.openat2")) {
    err = *injected;
  } else {
    const long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    err = errno;
  }
  if (err == ENOSYS) return open_beneath_walk(dirfd, relative, flags, mode);
  return os_fail(err);
}

Status fsync_dir(const stdfs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  if (::fsync(fd.get()) == -1) return os_fail(errno);
  return {};
}

Status rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == -1)
    return os_fail(errno);
  return {};
}

Status rename_exchange(const stdfs::path& a, const stdfs::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == -1)
    return os_fail(errno);
  return {};
}

Status ensure_private_dir(const stdfs::path& dir, bool private_only) {
  const stdfs::path clean = without_trailing_separator(dir);
  if (clean.has_parent_path()) TRY(make_dirs(clean.parent_path(), 0755, 0755));
  if (::mkdir(clean.c_str(), 0700) == -1 && errno != EEXIST) return os_fail(errno);
  // Checked also right after creating it: someone may have put a link there in between.
  struct stat st {};
  if (::lstat(clean.c_str(), &st) == -1) return os_fail(errno);
  const bool ok = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (!private_only || (st.st_mode & 077) == 0);
  if (!ok) return fail(refusal_text(dir));
  return {};
}

Status ensure_dir(const stdfs::path& dir, mode_t mode) { return make_dirs(dir, mode, mode); }

}  // namespace core::fs
