#include "ask_ai_media/leftovers.h"

#include "ask_ai_media/media_views.h"
#include "core/uuid.h"
#include "shared/owned_paths.h"
#include "workspace/open_steps.h"

namespace ask_ai_media {

namespace fs = std::filesystem;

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
  return {};
}

void install_open_steps() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.sweep_ask_ai_clips = [](const fs::path& dir) { return remove_leftovers(dir); };
  workspace::set_open_steps(std::move(steps));
}

}  // namespace ask_ai_media
