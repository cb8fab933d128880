/*
 * Turns a folder and a source file into identities that can be compared later, after checking what
 * kind of thing each one is. The containment test works on canonical paths, so both have to exist
 * and links are resolved before the comparison. System call failures come back as the system's
 * error text, rule violations as the fixed messages.
 */
#include "workspace/previews/source_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace workspace {

namespace fs = std::filesystem;

namespace {

core::Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return c;
}

// Component by component: "/a/bc" is not inside "/a/b".
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

core::Result<ImportDirectoryIdentity> check_import_directory(const fs::path& folder) {
  struct statx sx {};
  // The link itself is examined, so a folder path that ends in a symbolic link fails the directory
  // test below.
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
    return core::fail(core::os_error_text(errno));
  if (!S_ISDIR(sx.stx_mode)) return core::fail(std::string(kImportDirectoryUnavailable));
  ImportDirectoryIdentity id;
  id.canonical = TRY(canonical_of(folder));
  if (sx.stx_mask & STATX_BTIME) id.created = FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  // Major and minor share one number: major 8, minor 1 gives 8 * 2^32 + 1 = 34359738369.
  id.device = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.inode = sx.stx_ino;
  return id;
}

core::Result<RecordingSourceIdentity> check_recording_source(const fs::path& source, const fs::path& folder) {
  const fs::path canonical_source = TRY(canonical_of(source));
  const fs::path canonical_folder = TRY(canonical_of(folder));
  if (!lies_inside(canonical_source, canonical_folder)) return core::fail(std::string(kSourceOutsideFolder));
  struct stat st {};
  if (::stat(canonical_source.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  // Sizes from 1 byte up to and including 4294967296 pass.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kMaxRecordingSourceBytes)
    return core::fail(std::string(kSourceEmptyOrTooLarge));
  RecordingSourceIdentity id;
  id.canonical = canonical_source;
  id.modified = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  id.size = static_cast<uint64_t>(st.st_size);
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

}  // namespace workspace
