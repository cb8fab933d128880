/*
 * Writes an export so that the chosen name appears only once its content is complete and synced,
 * and an existing file is not replaced. Text and audio exports share write_export_with, which
 * checks the destination, creates a staging file in the same folder, lets a callback fill it,
 * moves it to the final name and cleans up. Folders and files are recognised by device and inode,
 * taken from open descriptors, so that one swapped under the same path is noticed. Failures after
 * staging are wrapped in an outcome that also tells how the cleanup went.
 */
#include "workspace/exports/export_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "core/uuid.h"

namespace workspace {

namespace {

namespace stdfs = std::filesystem;
using Kind = ExportOutcome::Kind;
using core::fs::UniqueFd;

// The defaulted comparison includes the creation time, which tells a new folder from a deleted one
// whose inode number was reused. open_verified compares only device and inode.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<std::pair<int64_t, uint32_t>> birth;  // creation time when the file system keeps one
  bool operator==(const Identity&) const = default;
};

core::Result<Identity> identity_of(int fd) {
  // The empty path with AT_EMPTY_PATH queries the descriptor itself, so a rename in the meantime
  // cannot redirect the answer.
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return core::fail(core::os_error_text(errno));
  Identity id;
  id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.ino = st.stx_ino;
  // The mask says whether the file system supplied a creation time; without this test a zero time
  // would pass for a real one.
  if (st.stx_mask & STATX_BTIME) id.birth = std::make_pair(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  return id;
}

core::Result<UniqueFd> open_directory_nofollow(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The error text is taken before the message is formatted, since later calls may overwrite
    // errno. O_NOFOLLOW refuses a link only in the last path component.
    const std::string why = core::os_error_text(errno);
    return core::fail(fmt::format("Cannot open directory {} without following links: {}", dir.string(), why));
  }
  return UniqueFd(fd);
}

// The file when it is still the one expected (same identity), nothing when the name is gone. Another
// file under the name is an error when `changed` names it (it is then never touched), else nothing.
core::Result<std::optional<UniqueFd>> open_verified(int dirfd, const std::string& name, const Identity& expected,
                                                    const stdfs::path* changed = nullptr) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name. A symbolic
  // link there fails the open and is reported as an error, not as a missing file.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return core::fail(core::os_error_text(errno));
  }
  UniqueFd file(fd);
  const Identity id = TRY(identity_of(file.get()));
  if (id.dev != expected.dev || id.ino != expected.ino) {
    if (changed) return core::fail("File identity changed; preserved " + changed->string());
    return std::optional<UniqueFd>();
  }
  return std::optional<UniqueFd>(std::move(file));
}

ExportOutcome fail(Kind kind, std::string message) { return ExportOutcome::failure(kind, std::move(message)); }

// Fills the staging file: success, or the outcome that stops the export.
using StagingBody = std::function<ExportOutcome(int staging_fd)>;

// Step 9 of the writer: the body, sync, identity checks, exclusive move, folder sync.
ExportOutcome publish(int dirfd, const stdfs::path& parent, const Identity& folder, UniqueFd staging_fd,
                      const std::string& staging, const Identity& staged, const std::string& name,
                      const StagingBody& body, const ExportWriterHooks* hooks) {
  // The caller removes the staging file after any failure here, so the early returns need no
  // cleanup of their own.
  if (ExportOutcome filled = body(staging_fd.get()); !filled.ok()) return filled;
  // The content is synced before the move; otherwise a crash could leave the final name on
  // incomplete data.
  if (::fsync(staging_fd.get()) != 0) return fail(Kind::Unwritten, core::os_error_text(errno));
  // release() gives up ownership so that the descriptor is not closed a second time, and close is
  // called directly because it can still report a write error.
  if (::close(staging_fd.release()) != 0) return fail(Kind::Unwritten, core::os_error_text(errno));
  if (hooks && hooks->before_publish) hooks->before_publish(parent / staging);

  // The folder is opened again by path and compared with the one held open. If it was renamed and
  // another put in its place, the move through `dirfd` would succeed, but the file would not be at
  // the path the user chose.
  auto again = open_directory_nofollow(parent);
  if (!again) return fail(Kind::NotPublished, again.error().message);
  auto again_id = identity_of(again->get());
  if (!again_id) return fail(Kind::NotPublished, again_id.error().message);
  if (!(*again_id == folder)) return fail(Kind::NotPublished, std::string(kExportFolderChanged));

  const stdfs::path staging_path = parent / staging;
  // The move works by name, so the name must still lead to the file that was filled. Passing the
  // path makes a foreign file an error that names it, distinct from a staging file that
  // disappeared.
  auto verified = open_verified(dirfd, staging, staged, &staging_path);
  if (!verified) return fail(Kind::NotPublished, verified.error().message);
  if (!*verified) return fail(Kind::NotPublished, std::string(kStagingDisappeared));

  // RENAME_NOREPLACE joins the existence test and the move in one step. A file created under the
  // name since the earlier look gives EEXIST and is kept.
  if (::renameat2(dirfd, staging.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(Kind::Exists, std::string(kExportExists));
    return fail(Kind::Unknown, "Could not safely publish the export: " + core::os_error_text(err));
  }
  // The file already has its final name here, so a failed folder sync is Unknown: it may or may
  // not survive a crash.
  if (::fsync(dirfd) != 0) return fail(Kind::Unknown, core::os_error_text(errno));
  return ExportOutcome::success();
}

}  // namespace

const std::string& ExportOutcome::text() const {
  // A wrapper's own message wins; only an empty one falls through to the wrapped outcome.
  if ((kind == Kind::CleanupCompleted || kind == Kind::CleanupFailed) && inner && message.empty()) return inner->text();
  return message;
}

PublicationLabels ExportOutcome::labels() const {
  auto stage = [](const ExportOutcome& o) {
    switch (o.kind) {
      case Kind::Unwritten: return PublicationStage::UnpublishedWrite;
      case Kind::Published: return PublicationStage::Published;
      case Kind::Unknown: return PublicationStage::Unknown;
      default: return PublicationStage::BeforePublication;
    }
  };
  // The stage comes from the wrapped outcome and the cleanup state from the wrapper: CleanupFailed
  // around Unwritten gives UnpublishedWrite with Failed. An outcome without a wrapper reports
  // cleanup as NotObserved.
  if (kind == Kind::CleanupCompleted && inner) return publication_state_label(stage(*inner), CleanupOutcome::Completed);
  if (kind == Kind::CleanupFailed && inner) return publication_state_label(stage(*inner), CleanupOutcome::Failed);
  return publication_state_label(stage(*this), CleanupOutcome::NotObserved);
}

// Compares whole components, so /data/app2 is not within /data/app, while a folder is within
// itself. Nothing is resolved here; both paths must already be canonical, or a link could hide the
// real location.
bool path_within(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

namespace {

// The application data folder in canonical form, or nothing when it does not exist yet (a folder
// that exists cannot lie inside it then). It holds the default workspace and, beside a workspace
// moved elsewhere, the location file, models and runtimes.
core::Result<std::optional<stdfs::path>> canonical_app_data_dir() {
  const stdfs::path dir = TRY(core::paths::app_data_dir());
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(dir, ec);
  // Only a missing folder is harmless here. Other errors stop the export, because its location
  // could not be compared with the destination.
  if (ec == std::errc::no_such_file_or_directory) return std::optional<stdfs::path>();
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return std::optional<stdfs::path>(std::move(resolved));
}

ExportOutcome write_export_with(const stdfs::path& data_dir, const stdfs::path& target, const StagingBody& body,
                                const ExportWriterHooks* hooks) {
  std::error_code ec;
  const stdfs::path workspace = stdfs::canonical(data_dir, ec);
  if (ec) return fail(Kind::NotPublished, core::os_error_text(ec.value()));
  const auto app_data = canonical_app_data_dir();
  if (!app_data) return fail(Kind::NotPublished, app_data.error().message);
  if (!target.has_parent_path()) return fail(Kind::NotPublished, std::string(kChooseExportFilename));
  // Resolves links in the parent folder before the containment test, so a link that leads into the
  // workspace is judged by its target.
  const stdfs::path parent = stdfs::canonical(target.parent_path(), ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return fail(Kind::NotPublished, std::string(kExportFolderMissing));
  if (ec) return fail(Kind::NotPublished, core::os_error_text(ec.value()));
  if (!stdfs::is_directory(parent, ec)) return fail(Kind::NotPublished, std::string(kExportFolderMissing));
  if (path_within(parent, workspace) || (*app_data && path_within(parent, **app_data)))
    return fail(Kind::NotPublished, std::string(kExportInsideAppData));
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !core::unicode::is_valid_utf8(name))
    return fail(Kind::NotPublished, std::string(kChooseExportFilename));

  auto dir = open_directory_nofollow(parent);
  if (!dir) return fail(Kind::NotPublished, dir.error().message);
  auto folder = identity_of(dir->get());
  if (!folder) return fail(Kind::NotPublished, folder.error().message);
  // Later steps name files relative to this descriptor and so act on one folder even if its path
  // changes. `dir` must stay open until cleanup is done.
  const int dirfd = dir->get();

  // Looked at, never opened: a device or a FIFO under the name is neither read nor waited on.
  struct stat existing {};
  // An early answer that saves writing a whole export for a taken name; the exclusive move still
  // decides. This Exists is returned unwrapped, as there is no staging file yet.
  if (::fstatat(dirfd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return fail(Kind::NotPublished, std::string(kExportNameUnavailable));
    if (S_ISDIR(existing.st_mode)) return fail(Kind::NotPublished, std::string(kExportNameIsFolder));
    if (!S_ISREG(existing.st_mode)) return fail(Kind::NotPublished, std::string(kExportNameNotAFile));
    return fail(Kind::Exists, std::string(kExportExists));
  } else if (errno != ENOENT) {
    return fail(Kind::NotPublished, std::string(kExportNameUnavailable));
  }

  // Staging sits in the destination folder because a rename cannot cross file systems.
  const std::string staging = std::string(kStagingPrefix) + core::new_uuid_v4() + ".part";
  // O_EXCL guarantees a newly created file. The rename keeps its mode, so the finished export is
  // also readable and writable by the owner only.
  const int sfd = ::openat(dirfd, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sfd < 0) return fail(Kind::Unwritten, core::os_error_text(errno));
  UniqueFd staging_fd(sfd);
  auto staged = identity_of(staging_fd.get());
  if (!staged) return fail(Kind::NotPublished, staged.error().message);

  ExportOutcome published = publish(dirfd, parent, *folder, std::move(staging_fd), staging, *staged, name, body, hooks);

  // Clean up a staging file that is still ours.
  // Another file under the staging name is left alone, and the outcome says the name was kept.
  std::optional<std::string> cleanup_error;
  const stdfs::path staging_path = parent / staging;
  // After a successful move the staging name is gone, and the empty result means there is nothing
  // to remove. After a failure the file is normally still there, and it is unlinked only if its
  // identity matches.
  auto left = open_verified(dirfd, staging, *staged, &staging_path);
  if (!left) {
    cleanup_error = left.error().message;
  } else if (*left) {
    // A name that vanished just before the unlink is no error, and the folder is then synced all
    // the same.
    if (::unlinkat(dirfd, staging.c_str(), 0) != 0 && errno != ENOENT) cleanup_error = core::os_error_text(errno);
    else if (::fsync(dirfd) != 0) cleanup_error = core::os_error_text(errno);
  }
  if (published.ok()) {
    if (!cleanup_error) return published;
    // The export is in place although the cleanup check failed. The inner Published outcome keeps
    // that fact, so labels() reports Published with a failed cleanup.
    auto inner = std::make_shared<const ExportOutcome>(fail(Kind::Published, *cleanup_error));
    return ExportOutcome{Kind::CleanupFailed, *cleanup_error, inner};
  }
  auto inner = std::make_shared<const ExportOutcome>(published);
  // The wrapper keeps the export's own message; a cleanup error shows only in the kind. A conflict
  // at the move thus arrives as CleanupCompleted around Exists.
  return ExportOutcome{cleanup_error ? Kind::CleanupFailed : Kind::CleanupCompleted, published.message, inner};
}

// Includes nanoseconds, so a rewrite within the same second that keeps the size can still be
// noticed.
bool same_modification_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

ExportOutcome write_export_file(const stdfs::path& data_dir, const stdfs::path& target, std::string_view bytes,
                                const ExportWriterHooks* hooks) {
  return write_export_with(
      data_dir, target,
      [bytes](int fd) {
        if (auto w = core::fs::write_all(fd, bytes); !w) return fail(Kind::Unwritten, w.error().message);
        return ExportOutcome::success();
      },
      hooks);
}

// Opens the recording before the destination is examined and copies from that descriptor, then
// checks that the source stayed the same throughout. The callback may capture locals by reference
// because write_export_with runs it before returning.
ExportOutcome publish_audio_export(const stdfs::path& data_dir, const stdfs::path& source, const stdfs::path& target,
                                   const ExportWriterHooks* hooks) {
  if (!source.has_parent_path() || !source.has_relative_path())
    return fail(Kind::NotPublished, std::string(kAudioNoParent));
  auto source_dir = open_directory_nofollow(source.parent_path());
  if (!source_dir) return fail(Kind::NotPublished, source_dir.error().message);
  const std::string source_name = source.filename().string();
  if (!core::unicode::is_valid_utf8(source_name)) return fail(Kind::NotPublished, std::string(kAudioInvalidName));
  if (source_name.empty() || source_name == "." || source_name == "..")
    return fail(Kind::NotPublished, std::string(kInvalidLocalFilename));
  const int raw = ::openat(source_dir->get(), source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return fail(Kind::NotPublished, core::os_error_text(errno));
  UniqueFd audio(raw);
  struct stat opened {};
  if (::fstat(audio.get(), &opened) != 0) return fail(Kind::NotPublished, core::os_error_text(errno));
  // O_NONBLOCK above lets a FIFO or device open without waiting; it is turned away here, as is an
  // empty recording.
  if (!S_ISREG(opened.st_mode) || opened.st_size <= 0) return fail(Kind::NotPublished, std::string(kAudioUnavailable));
  auto audio_identity = identity_of(audio.get());
  if (!audio_identity) return fail(Kind::NotPublished, audio_identity.error().message);
  const int source_dirfd = source_dir->get();
  return write_export_with(
      data_dir, target,
      [&](int fd) {
        uint64_t copied = 0;
        std::string block(1 << 16, '\0');
        for (;;) {
          // Reads at an explicit offset that advances by the bytes received, so short reads are
          // harmless. A file of 150000 bytes can arrive as 65536, 65536 and 18928, then 0 ends the
          // loop.
          const ssize_t n = ::pread(audio.get(), block.data(), block.size(), static_cast<off_t>(copied));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(Kind::Unwritten, core::os_error_text(errno));
          if (n == 0) break;
          if (auto w = core::fs::write_all(fd, std::string_view(block.data(), static_cast<size_t>(n))); !w)
            return fail(Kind::Unwritten, w.error().message);
          copied += static_cast<uint64_t>(n);
        }
        if (hooks && hooks->after_audio_copy) hooks->after_audio_copy();
        struct stat now {};
        if (::fstat(audio.get(), &now) != 0) return fail(Kind::Unwritten, core::os_error_text(errno));
        // Size and time are compared with the values taken before the copy. If 150000 bytes grew
        // to 150010 meanwhile, the export is dropped instead of publishing a mix of two states.
        if (copied != static_cast<uint64_t>(opened.st_size) || now.st_size != opened.st_size ||
            !same_modification_time(now, opened))
          return fail(Kind::NotPublished, std::string(kAudioChangedDuringExport));
        // The open descriptor would not reveal that the name was deleted or given to another file.
        // Without a `changed` path both cases come back empty and are reported as a changed
        // recording.
        auto still = open_verified(source_dirfd, source_name, *audio_identity);
        if (!still) return fail(Kind::NotPublished, still.error().message);
        if (!*still) return fail(Kind::NotPublished, std::string(kAudioChangedDuringExport));
        return ExportOutcome::success();
      },
      hooks);
}

}  // namespace workspace
