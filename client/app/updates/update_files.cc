#include "updates/update_files.h"

#include "core/fs.h"
#include "shared/small_file.h"

namespace updates {

namespace {

std::unexpected<core::Error> unavailable() { return core::fail(kUpdateStateUnavailable, kUpdateStateUnavailable); }

}  // namespace

core::Status write_update_file_atomic(const std::filesystem::path& path, std::string_view content) {
  if (content.size() > kMaxUpdateFileBytes || !path.has_parent_path()) return unavailable();
  if (!core::fs::ensure_dir(path.parent_path(), 0777)) return unavailable();
  if (!core::fs::atomic_replace(path, content,
                                {.naming = core::fs::TempNaming::HiddenUuidTmp, .mode = 0600, .hidden_stem = "update"})) {
    return unavailable();
  }
  return {};
}

core::Result<UpdatePreferences> read_update_preferences(const std::filesystem::path& path) {
  auto text = shared::read_small_regular_file(path, {.max_bytes = kMaxUpdateFileBytes, .set_aside_role = "update-preferences"});
  if (!text) {
    if (text.error().kind == shared::SmallFileFailure::Missing) return UpdatePreferences{};
    return unavailable();
  }
  auto prefs = UpdatePreferences::from_json(*text);
  if (!prefs || prefs->schema_version != 1) return unavailable();
  return prefs;
}

core::Status save_update_preferences(const std::filesystem::path& path, const UpdatePreferences& preferences) {
  return write_update_file_atomic(path, preferences.to_json());
}

core::Result<State> read_update_state(const std::filesystem::path& path) {
  auto text = shared::read_small_regular_file(path, {.max_bytes = kMaxUpdateFileBytes, .set_aside_role = "update-state"});
  if (!text) return unavailable();
  auto state = State::from_json(*text);
  if (!state || !is_followed_helper_state(state->state)) return unavailable();
  return state;
}

}  // namespace updates
