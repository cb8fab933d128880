/*
 * Replaces an installed bundle by exchanging it with a verified copy instead of writing over it.
 * install checks the present bundle, clears leftovers, lets `stage` extract, copy and verify the
 * image, then exchanges the two and renames the old one to the backup path. A failure before the
 * exchange leaves the installed bundle in place; one after it leads to a second exchange. The
 * staged and backup paths are siblings of the bundle because a rename cannot cross filesystems.
 */
#include "update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fault.h"
#include "core/fs.h"

namespace calbrest_update_helper_core {
namespace fs = std::filesystem;

core::Result<TempFolder> TempFolder::create(std::string_view prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so `templ` then holds the real path. The
  // folder is open to its owner only.
  if (::mkdtemp(templ.data()) == nullptr) return core::fail(core::os_error_text(errno));
  return TempFolder(templ);
}

TempFolder::~TempFolder() {
  // A moved-from object has an empty path and must not delete the folder its new owner still uses.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path staged_path(const fs::path& installed) { return fs::path(installed.native() + ".update"); }
fs::path backup_path(const fs::path& installed) { return fs::path(installed.native() + ".backup"); }

core::Status remove_bundle_if_present(const fs::path& path) {
  struct stat st {};
  // lstat describes the entry itself, so a link to a folder fails the directory test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::fail(core::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::fail("refusing to remove unsafe update path " + path.string());
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return {};
}

core::Status atomic_swap_bundles(const fs::path& installed, const fs::path& staged) {
  // System calls end a path at its first null byte, so such a name would reach them as a
  // different, shorter path.
  if (installed.native().find('\0') != std::string::npos)
    return core::fail("installed application path contains a null byte");
  if (staged.native().find('\0') != std::string::npos) return core::fail("staged application path contains a null byte");
  return core::fs::rename_exchange(installed, staged);
}

namespace {

core::Status copy_keeping_modes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) return core::fail("failed to stage Linux application bundle");
  return {};
}

core::Status stage(const UpdatePolicy& policy, const UpdateRequest& request, const fs::path& image, const fs::path& into,
                   const fs::path& staged, const Trust& trust) {
  const fs::path source = TRY(extract_image(image, into));
  TRY(validate_bundle_path(source, true));
  TRY(copy_keeping_modes(source, staged));
  // Verifies the copy and not the source, because the copy is what gets installed.
  TRY(verify_bundle(policy, request.target_version, request.architecture, staged, trust));
  return {};
}

}  // namespace

core::Status install(const LineSink& out, const UpdatePolicy& policy, const UpdateRequest& request,
                     const fs::path& image, const Trust& trust) {
  const fs::path installed = request.install_path;
  TRY(validate_bundle_path(installed, true));
  if (!installed.has_parent_path()) return core::fail("Linux application bundle has no parent directory");
  const fs::path exe = TRY(verify_bundle(policy, request.current_version, request.architecture, installed, trust));
  std::error_code ec;
  // Links are resolved on both sides, so two spellings of the same file compare equal.
  const fs::path a = fs::canonical(exe, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  const fs::path b = fs::canonical(request.executable_path, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  if (a != b) return core::fail("Linux relaunch executable is outside the installed bundle");
  const fs::path staged = staged_path(installed);
  const fs::path backup = backup_path(installed);
  // Both must be gone first: copying into an old staged folder would mix two versions, and a
  // rename cannot replace a backup folder that has contents.
  TRY(remove_bundle_if_present(staged));
  TRY(remove_bundle_if_present(backup));
  {
    // The extracted image is deleted when this block ends, before the exchange.
    auto mount = TRY(TempFolder::create("calbrest-update-image"));
    auto staging = stage(policy, request, image, mount.path(), staged, trust);
    if (!staging) {
      // A copy that is incomplete or was refused must not stay beside the bundle.
      TRY(remove_bundle_if_present(staged));
      return std::unexpected(staging.error());
    }
  }
  if (auto swapped = atomic_swap_bundles(installed, staged); !swapped)
    return core::fail("failed to atomically install application: " + swapped.error().message);
  int rename_errno = 0;
  // Since the exchange, `staged` holds the previous version. An injected error number skips the
  // real rename.
  if (auto injected = core::fault::hit("update_install.backup_rename")) rename_errno = *injected;
  else if (::rename(staged.c_str(), backup.c_str()) != 0) rename_errno = errno;
  if (rename_errno == 0) return {};
  const std::string r = core::os_error_text(rename_errno);
  std::string message;
  // Exchanging again undoes the first exchange; if that fails too, the message says where the
  // previous version lies.
  if (auto back = atomic_swap_bundles(installed, staged)) {
    message = "application backup move failed and the previous version was restored: " + r;
  } else {
    message = "application backup move failed (" + r + ") and atomic rollback failed (" + back.error().message +
              "); the previous application remains at " + staged.string();
  }
  (void)emit_state(out, request, UpdatePhase::Rollback, "Update installation rolled back", request.size_bytes.value_or(0),
                   "update_install_failed");
  return core::fail(message);
}

}  // namespace calbrest_update_helper_core
