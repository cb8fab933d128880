/*
 * Works on files and folders through descriptors of already opened directories, so a parent path
 * changed later cannot redirect a step. A PinnedDirectory starts at open_nofollow and hands out
 * further ones for its children; names go through checked_file_name before they reach a system
 * call. The verified operations first re-open the entry and compare device and inode with what the
 * caller expects, and only then rename or unlink it. StorageLock borrows a directory's descriptor
 * for its lock, so that directory has to outlive it.
 */
#include "external_recorder/pinned/pinned_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace external_recorder::pinned {

namespace {

std::string text_of(const core::Error& e) { return e.message; }

// A signal can interrupt the flush, so EINTR starts it again; another errno ends it and becomes
// the error text.
core::Status flush_fd(int fd) {
  while (::fsync(fd) == -1) {
    if (errno != EINTR) return core::fail(core::os_error_text(errno));
  }
  return {};
}

}  // namespace

// The length is kept in the view, so "a\0b" passes the first test and is caught by the second.
// Without that, c_str() would end at the NUL and the system call would act on "a".
core::Status checked_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return core::fail(kInvalidNameText);
  if (name.find('\0') != std::string_view::npos) return core::fail(kNulNameText);
  return {};
}

const core::json::Schema<OwnedFile>& OwnedFile::schema() {
  namespace cj = core::json;
  // Built once, on the first call, and shared afterwards, which is why a reference can be
  // returned.
  static const auto s = cj::Schema<OwnedFile>("OwnedFile")
                            .field(cj::required("name", &OwnedFile::name))
                            .field(cj::required("identity", &OwnedFile::identity));
  return s;
}

// Opens "/" first and the rest of the path beneath it: "/home/u/rec" becomes "home/u/rec" under
// the root descriptor.
core::Result<PinnedDirectory> PinnedDirectory::open_nofollow(const std::filesystem::path& path) {
  auto fail = [&](const std::string& why) {
    return core::fail(fmt::format("Cannot open directory {} without following links: {}", path.string(), why));
  };
  if (!path.is_absolute()) return fail(core::os_error_text(EINVAL));
  core::fs::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(core::os_error_text(errno));
  const auto relative = path.relative_path();
  // The path was "/" itself, so the root descriptor is already the result.
  if (relative.empty()) return PinnedDirectory(path, std::move(root));
  auto fd = core::fs::open_beneath(root.get(), relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return fail(text_of(fd.error()));
  return PinnedDirectory(path, core::fs::UniqueFd(*fd));
}

core::Result<PinnedDirectory> PinnedDirectory::open_subdirectory(std::string_view name) const {
  auto fd = open_entry(name, true);
  if (!fd) return core::fail(fmt::format("Cannot open {}: {}", child(name).string(), fd.error().message));
  return PinnedDirectory(child(name), core::fs::UniqueFd(*fd));
}

core::Result<PinnedDirectory> PinnedDirectory::create_dir(std::string_view name, bool tolerate_existing) const {
  TRY(checked_file_name(name));
  const std::string n(name);
  // A tolerated EEXIST does not prove that the entry is a directory; open_subdirectory below
  // refuses a file or a link of that name.
  if (::mkdirat(fd(), n.c_str(), 0700) == -1 && !(errno == EEXIST && tolerate_existing))
    return core::fail(fmt::format("Cannot create {}: {}", child(name).string(), core::os_error_text(errno)));
  // When this flush fails the new directory stays in place, although the caller gets an error.
  if (auto synced = sync(); !synced)
    return core::fail(fmt::format("Cannot sync directory {}: {}", path_.string(), synced.error().message));
  return open_subdirectory(name);
}

core::Result<files::FileIdentity> PinnedDirectory::identity() const { return files::identity_of_fd(fd()); }

core::Result<int> PinnedDirectory::open_entry(std::string_view name, bool directory) const {
  TRY(checked_file_name(name));
  const std::string n(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; O_NOFOLLOW makes
  // a link an error.
  const int opened = ::openat(fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (opened == -1) return core::fail(core::os_error_text(errno));
  return opened;
}

core::Result<int> PinnedDirectory::create_new_file(std::string_view name) const {
  TRY(checked_file_name(name));
  const std::string n(name);
  // O_EXCL makes an entry that already has this name an EEXIST error, so the descriptor always
  // belongs to a file created here.
  const int f = ::openat(fd(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f == -1) return core::fail(core::os_error_text(errno));
  return f;
}

core::Result<int> PinnedDirectory::open_existing_file(std::string_view name) const {
  TRY(checked_file_name(name));
  const std::string n(name);
  const int f = ::openat(fd(), n.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (f == -1) return core::fail(core::os_error_text(errno));
  return f;
}

// Three outcomes: a descriptor for the unchanged file, an empty optional when the name is gone, or
// an error when the entry cannot be opened or is something else.
core::Result<std::optional<core::fs::UniqueFd>> PinnedDirectory::open_verified_file(const OwnedFile& expected) const {
  const std::string where = child(expected.name).string();
  if (auto named = checked_file_name(expected.name); !named)
    return core::fail(fmt::format("Cannot safely inspect {}: {}", where, named.error().message));
  const int raw = ::openat(fd(), expected.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw == -1) {
    if (errno == ENOENT) return std::optional<core::fs::UniqueFd>();
    return core::fail(fmt::format("Cannot safely inspect {}: {}", where, core::os_error_text(errno)));
  }
  // Owned from here on, so the error returns below close it.
  core::fs::UniqueFd opened(raw);
  struct stat st {};
  if (::fstat(opened.get(), &st) == -1) return core::fail(core::os_error_text(errno));
  // The identity comes from the open descriptor rather than the name, so it describes the very
  // file that is returned.
  const files::FileIdentity found{.device = static_cast<uint64_t>(st.st_dev), .inode = static_cast<uint64_t>(st.st_ino)};
  // An expected identity carrying a windows_file_id is refused even if device and inode match, as
  // is anything but a regular file.
  if (!S_ISREG(st.st_mode) || found != expected.identity || expected.identity.windows_file_id)
    return core::fail(fmt::format("File identity changed; preserved {}", where));
  return std::optional<core::fs::UniqueFd>(std::move(opened));
}

core::Status PinnedDirectory::sync() const { return flush_fd(fd()); }

core::Status PinnedDirectory::rename_entry(std::string_view from, std::string_view to) const {
  TRY(checked_file_name(from));
  TRY(checked_file_name(to));
  const std::string a(from), b(to);
  if (::renameat(fd(), a.c_str(), fd(), b.c_str()) == -1) return core::fail(core::os_error_text(errno));
  return sync();
}

core::Status PinnedDirectory::remove_entry(std::string_view name, bool directory) const {
  TRY(checked_file_name(name));
  const std::string n(name);
  // With AT_REMOVEDIR this acts as rmdir, so a directory with entries left in it is an error.
  if (::unlinkat(fd(), n.c_str(), directory ? AT_REMOVEDIR : 0) == -1) {
    if (errno == ENOENT) return {};
    return core::fail(fmt::format("Cannot remove {}: {}", child(name).string(), core::os_error_text(errno)));
  }
  // The entry is already gone when this fails; a repeated call would then meet ENOENT and report
  // success.
  if (auto synced = sync(); !synced)
    return core::fail(fmt::format("Cannot sync removal in {}: {}", path_.string(), synced.error().message));
  return {};
}

// A `held` open on the file keeps its inode from being freed, so the number cannot pass to a new
// file while identities are compared.
core::Status PinnedDirectory::remove_verified_file(const OwnedFile& expected, core::fs::UniqueFd held) const {
  auto fresh = TRY(open_verified_file(expected));
  if (!fresh) return {};
  fresh->reset();
  auto removed = remove_entry(expected.name, false);
  held.reset();  // last, on every path
  return removed;
}

// Unlike remove_verified_file, a missing entry is an error here, because open_subdirectory fails
// on it.
core::Status PinnedDirectory::remove_verified_directory(std::string_view name, const PinnedDirectory& held) const {
  auto fresh = TRY(open_subdirectory(name));
  const auto now = TRY(fresh.identity());
  const auto then = TRY(held.identity());
  if (now != then) return core::fail(kFolderChangedText);
  fresh.fd_.reset();
  return remove_entry(name, true);
}

core::Status PinnedDirectory::move_verified_file(const OwnedFile& expected, const PinnedDirectory& destination,
                                                 std::string_view destination_name) const {
  auto opened = TRY(open_verified_file(expected));
  // Nothing to move is a failure, whereas the removal above treats it as done.
  if (!opened) return core::fail(kValidatedMissingText);
  opened->reset();
  TRY(checked_file_name(expected.name));
  TRY(checked_file_name(destination_name));
  const std::string to(destination_name);
  // RENAME_NOREPLACE has the kernel check and move in one step, so a taken name gives EEXIST. Both
  // directories must be on one file system, otherwise the call fails with EXDEV.
  if (::renameat2(fd(), expected.name.c_str(), destination.fd(), to.c_str(), RENAME_NOREPLACE) == -1)
    return core::fail(core::os_error_text(errno));
  return {};
}

// flock ties the lock to the open file description: a second open of the same directory conflicts
// even within one process.
core::Result<StorageLock> StorageLock::try_acquire(const PinnedDirectory& storage) {
  if (::flock(storage.fd(), LOCK_EX | LOCK_NB) == -1)
    return core::fail(
        fmt::format("Recorder cleanup storage is in use by another transfer or cleanup: {}", core::os_error_text(errno)));
  return StorageLock(storage.fd());
}

// The result is dropped here; a caller that needs to know whether unlocking worked calls release()
// first.
StorageLock::~StorageLock() { (void)release(); }

core::Status StorageLock::release() {
  if (fd_ < 0) return {};
  // Cleared before unlocking, so a second release or the destructor does nothing, even after a
  // failed unlock.
  const int fd = std::exchange(fd_, -1);
  if (::flock(fd, LOCK_UN) == -1) return core::fail(core::os_error_text(errno));
  return {};
}

}  // namespace external_recorder::pinned
