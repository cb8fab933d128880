#include "ask_ai_media/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ask_ai_media/media_views.h"
#include "core/uuid.h"
#include "shared/owned_paths.h"
#include "workspace/open_steps.h"

namespace ask_ai_media {

namespace fs = std::filesystem;

namespace {

bool is_uuid_name(std::string_view name) { return core::canonical_uuid(name).has_value(); }

// Removes `path` without following it: a folder with its contents (links inside are removed as
// links), anything else as itself.
core::Status remove_unfollowed(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return core::fail(core::os_error_text(ec.value()));
  return {};
}

}  // namespace

core::Result<size_t> remove_attachment_folders(const fs::path& workspace_dir) {
  const fs::path media = workspace_dir / kMediaFolder;
  struct stat st {};
  if (::lstat(media.c_str(), &st) != 0) {
    if (errno == ENOENT) return size_t{0};
    return core::fail(core::os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return size_t{0};
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(media, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::os_error_text(ec.value()));
    if (!is_uuid_name(it->path().filename().string())) continue;
    TRY(remove_unfollowed(it->path()));
    ++removed;
  }
  return removed;
}

core::Result<size_t> remove_audio_clip_files(const fs::path& workspace_dir) {
  std::lock_guard lock(clip_files_lock());
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(workspace_dir, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::os_error_text(ec.value()));
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kClipPrefix) || !name.ends_with(".wav")) continue;
    const std::string_view id = std::string_view(name).substr(kClipPrefix.size(), name.size() - kClipPrefix.size() - 4);
    // Only the canonical form a run names its clips with: an upper-case twin is not ours.
    if (core::canonical_uuid(id) != std::optional<std::string>(std::string(id))) continue;
    const auto status = it->symlink_status(ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // A conversion only ever writes a regular file: a link, pipe or folder of that name is not one.
    if (!fs::is_regular_file(status)) continue;
    TRY(shared::remove_owned_path(it->path(), /*expect_dir=*/false));
    ++removed;
  }
  TRY(shared::sync_path(workspace_dir));
  return removed;
}

core::Status remove_leftovers(const fs::path& workspace_dir) {
  (void)TRY(remove_audio_clip_files(workspace_dir));
  (void)TRY(remove_attachment_folders(workspace_dir));
  return {};
}

void install_open_steps() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.sweep_ask_ai_clips = [](const fs::path& dir) { return remove_leftovers(dir); };
  workspace::set_open_steps(std::move(steps));
}

}  // namespace ask_ai_media
