/*
 * Decides at start-up which directory holds the workspace, and carries out a request to choose
 * another one. Start-up reads the location file in the application data directory, checks the
 * folder it names and opens the workspace there, or falls back to the data directory. A request
 * goes from the picker through the folder checks and the confirmation to writing the owner marker
 * and then the location file, which the next start-up reads. Both use the same record reader and
 * marker check, and LocationStatus tells whether a change is pending or the configured location
 * was unavailable.
 */
#include "workspace_location/workspace_location.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "core/fs.h"
#include "core/journal.h"
#include "core/unicode.h"

namespace workspace_location {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool listable(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec;
}

// The text of a small record file, or an error ("not_found" for a missing file). With
// `no_follow`, a symbolic link is refused instead of followed.
core::Result<std::string> read_record_text(const fs::path& path, bool no_follow) {
  std::error_code ec;
  // symlink_status looks at the link itself, so with no_follow a link is not a regular file and is
  // refused below.
  fs::file_status st = no_follow ? fs::symlink_status(path, ec) : fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    // Only a missing file gets the code not_found, which start-up takes as no location configured;
    // a file that cannot be examined must not look the same.
    if (ec && ec != std::errc::no_such_file_or_directory) return core::fail(ec.message());
    return core::fail("file not found", "not_found");
  }
  // Anything but a regular file (a link, a folder, a pipe that would block the read) is refused.
  if (!fs::is_regular_file(st)) return core::fail("not a regular file");
  return core::fs::read_file(path, kMaxRecordBytes, !no_follow);
}

// Writes to "<stem>.<uuid>.tmp" beside the target, syncs, renames; removes the temporary file in
// every case. The first error wins.
core::Status write_record_file(const fs::path& target, std::string_view bytes, bool replace) {
  // Beside the target, because a rename works only within one file system. Readers see the old
  // file or the complete new one, never a half-written text.
  fs::path temp = core::fs::temp_path_for(target, core::fs::TempNaming::ExtensionUuidTmp);
  core::Status status = core::fs::write_new_file(temp, bytes, 0600, true);
  if (status) {
    if (replace) {
      if (::rename(temp.c_str(), target.c_str()) != 0) status = core::fail(core::os_error_text(errno));
    } else {
      status = core::fs::rename_noreplace(temp, target);
    }
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  // Syncing the folder makes the rename itself last through a power loss. Its result is ignored
  // since the new file is already in place.
  if (status) (void)core::fs::fsync_dir(target.parent_path());
  return status;
}

// Proves write access by creating and removing a file rather than by reading permission bits,
// which do not tell about a read-only mount. O_EXCL keeps it from opening an existing file.
core::Status probe_writable(const fs::path& folder) {
  fs::path probe = folder / (std::string(kWriteProbePrefix) + core::new_uuid_v4());
  int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

std::unexpected<core::Error> code(std::string_view c) { return core::fail(std::string(c)); }

std::optional<core::Uuid> no_operation() { return std::nullopt; }

// Steps 2 to 7 of start-up for a readable location file: the workspace, a database failure, or
// nothing (fall back).
std::optional<std::expected<Startup, StartupFailure>> try_configured(const Location& location,
                                                                     const fs::path& app_data_dir,
                                                                     std::string_view app_identifier,
                                                                     const workspace::OpenOptions& options) {
  const std::optional<core::Uuid> op = location.operation_id;
  if (location.schema_version != 1) return std::nullopt;
  const fs::path directory(location.directory);
  if (!directory.is_absolute()) return std::nullopt;
  auto resolved = resolve(directory);
  // The path must be its own resolved form. /w/a/../a resolves to /w/a and so differs from its
  // text; the same test refuses links.
  if (!resolved || *resolved != directory) return std::nullopt;
  auto resolved_default = resolve(app_data_dir);
  // Both sides are resolved, so a data directory reached through a link is still recognised and
  // needs no marker.
  const bool is_default = resolved_default && *resolved_default == directory;
  if (!is_default && !marker_matches(directory, app_identifier)) return std::nullopt;
  if (!listable(directory)) return std::nullopt;

  const fs::path open_at = is_default ? app_data_dir : directory;
  auto opened = workspace::Workspace::open(open_at, options);
  if (opened) {
    record_event("workspace_location_startup", op, "applied");
    return Startup{std::move(*opened), std::make_unique<LocationStatus>(false)};
  }
  // A database failure is handed to the caller. Returning nothing here would open the default
  // directory and show another workspace in place of the configured one.
  if (opened.error().database) {
    return std::unexpected(StartupFailure{
        WorkspaceOpenFailure{*opened.error().database, open_at, !is_default}, opened.error().error});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LocationStatus::pending_directory() const {
  std::lock_guard lock(mu_);
  return pending_directory_;
}

void LocationStatus::set_pending_directory(std::optional<std::string> directory) {
  std::lock_guard lock(mu_);
  pending_directory_ = std::move(directory);
}

// Compares whole path parts without touching the disk, so both paths should be resolved first.
// /a/bc is not inside /a/b, because the part bc differs from b; equal paths give false.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // /a/ has the parts /, a and an empty one; stopping at the last lets /a/b count as inside it.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

void record_event(std::string_view event, const std::optional<core::Uuid>& operation_id, std::string_view outcome) {
  nlohmann::json fields = {{"operation_id", operation_id ? nlohmann::json(operation_id->to_string()) : nullptr},
                           {"outcome", outcome}};
  runtime_journal::record("app", event, std::move(fields));
}

core::Result<Location> read_location_file(const fs::path& path) {
  std::string text = TRY(read_record_text(path, false));
  return Location::from_json(text);
}

core::Status write_location_file(const fs::path& path, const Location& location) {
  // The record writer would store a replacement character, naming another folder.
  if (!core::unicode::is_valid_utf8(location.directory))
    return core::fail(std::string(kPathNotUtf8));
  return write_record_file(path, location.to_json(), true);
}

// Unlike the location file, an existing marker is left alone and the write fails, so one profile
// cannot take over another's folder.
core::Status write_marker(const fs::path& path, const Owner& owner) {
  return write_record_file(path, owner.to_json(), false);
}

core::Result<bool> clear_location_file(const fs::path& app_data_dir) {
  fs::path path = app_data_dir / kLocationFileName;
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return core::fail(core::os_error_text(errno));
}

// Each failure counts as no match: missing file, link, unreadable text, other schema or other
// profile.
bool marker_matches(const fs::path& folder, std::string_view app_identifier) {
  auto text = read_record_text(folder / kOwnerMarkerFileName, true);
  if (!text) return false;
  auto owner = Owner::from_json(*text);
  return owner && owner->schema_version == 1 && owner->profile == app_identifier;
}

// Expects resolved paths, as the comparisons are by text. The order matters: the data directory is
// accepted before the nesting test, and a marker of this profile before the emptiness test, so a
// folder already holding this profile's workspace can be chosen again.
core::Result<CandidateCheck> check_candidate(const fs::path& folder, const fs::path& app_data_dir,
                                             std::string_view app_identifier) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || !core::unicode::is_valid_utf8(folder.native())) return code(kUnavailable);
  if (folder == app_data_dir) return CandidateCheck{false};
  if (path_inside(folder, app_data_dir) || path_inside(app_data_dir, folder)) return code(kFolderNotEmpty);
  if (marker_matches(folder, app_identifier)) return CandidateCheck{false};
  fs::directory_iterator it(folder, ec);
  if (ec) return code(kUnavailable);
  if (it != fs::directory_iterator()) return code(kFolderNotEmpty);
  return CandidateCheck{true};
}

std::expected<Startup, StartupFailure> resolve_startup_location(const fs::path& app_data_dir,
                                                                std::string_view app_identifier,
                                                                const workspace::OpenOptions& options) {
  bool fell_back = false;
  auto location = read_location_file(app_data_dir / kLocationFileName);
  if (location) {
    auto configured = try_configured(*location, app_data_dir, app_identifier, options);
    if (configured) return std::move(*configured);
    record_event("workspace_location_startup", location->operation_id, "fallback");
    fell_back = true;
  } else if (location.error().reason_code != "not_found") {
    // The file exists but could not be read or parsed, so there is no id to report.
    record_event("workspace_location_startup", no_operation(), "fallback");
    fell_back = true;
  }

  auto opened = workspace::Workspace::open(app_data_dir, options);
  if (!opened) {
    if (opened.error().database) {
      return std::unexpected(
          StartupFailure{WorkspaceOpenFailure{*opened.error().database, app_data_dir, false}, opened.error().error});
    }
    return std::unexpected(StartupFailure{std::nullopt, opened.error().error});
  }
  return Startup{std::move(*opened), std::make_unique<LocationStatus>(fell_back)};
}

core::Result<std::optional<std::string>> request_location_change(RequestContext& context,
                                                                 const std::string& calling_window,
                                                                 const DialogLabels& labels,
                                                                 const core::Uuid& operation_id) {
  // Held until the function returns, dialogs included. With try_to_lock a second request fails at
  // once instead of queueing behind an open dialog.
  std::unique_lock held(context.picker.mu, std::try_to_lock);
  if (!held.owns_lock()) return code(kBlocked);
  const std::optional<core::Uuid> op = operation_id;
  auto finish = [&](std::string_view outcome) { record_event("workspace_location_finished", op, outcome); };
  using Answer = std::optional<std::string>;

  record_event("workspace_location_requested", op, "opened");

  auto app_dir = resolve(context.app_data_dir);
  if (!app_dir) return code(kUnavailable);
  if (!context.data_root) return code(kUnavailable);
  auto root_raw = context.data_root();
  if (!root_raw) return code(kUnavailable);
  auto root = resolve(*root_raw);
  if (!root) return code(kUnavailable);

  auto picked = context.dialogs.pick_folder({labels.title, *root, calling_window});
  if (!picked) {
    finish("cancelled");
    return Answer();
  }
  // Start-up refuses a path that is not its own resolved form, so the resolved one is checked,
  // shown and stored.
  auto chosen = resolve(*picked);
  if (!chosen) return code(kUnavailable);

  auto current = read_location_file(*app_dir / kLocationFileName);
  // A choice equal to the configured folder changes nothing. Without a file the running directory
  // takes its place; with a file that is unreadable or of another schema this stays empty, so the
  // choice is not skipped and the file can be written anew.
  std::optional<fs::path> compare_with;
  if (current && current->schema_version == 1) {
    compare_with = fs::path(current->directory);
  } else if (!current && current.error().reason_code == "not_found") {
    compare_with = *root;
  }
  if (compare_with && *chosen == *compare_with) {
    finish("skipped");
    return Answer();
  }

  (void)TRY(check_candidate(*chosen, *app_dir, context.app_identifier));

  Confirmation confirmation{labels.title, labels.explanation + "\n\n" + chosen->string(), labels.confirm,
                            labels.cancel, calling_window};
  if (!context.dialogs.confirm(confirmation)) {
    finish("cancelled");
    return Answer();
  }

  // The folder may have changed while the dialog was open.
  CandidateCheck check = TRY(check_candidate(*chosen, *app_dir, context.app_identifier));
  // The marker goes in before the location file, since start-up accepts another folder only with
  // it.
  if (check.marker_needed &&
      !write_marker(*chosen / kOwnerMarkerFileName, Owner{.schema_version = 1, .profile = context.app_identifier})) {
    return code(kUnavailable);
  }
  if (!probe_writable(*chosen)) return code(kUnavailable);
  // The last write, so a failure in an earlier step leaves the saved location unchanged.
  if (!write_location_file(*app_dir / kLocationFileName,
                           Location{.schema_version = 1, .operation_id = operation_id, .directory = chosen->string()})) {
    return code(kFailed);
  }

  // For the data directory the caller's own spelling is reported, not the resolved one.
  const fs::path result = *chosen == *app_dir ? context.app_data_dir : *chosen;
  // Compared resolved: the running directory is the data root, however the resolver spelled it.
  const bool in_effect = *chosen == *root;
  // Choosing the running directory withdraws a pending change, because that folder is already in
  // use.
  context.status.set_pending_directory(in_effect ? Answer() : Answer(result.string()));
  context.status.clear_location_unavailable();
  finish(in_effect ? "applied" : "pending");
  return Answer(result.string());
}

}  // namespace workspace_location
