#pragma once
// The interface locale: the stored preference, the system's language tag, the revision of
// announced changes, and the catalogue lookups. It owns `locale.json` and one process-wide state;
// any thread may read it, and changes are serialised by one lock. It never reaches the window
// shell, the tray or the menu itself: a change relabels them through the LocaleHooks it is given.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "locale/catalogue.h"
#include "locale/language_tag.h"

namespace locale {

// What a change of the locale relabels outside this module; filled by the shell. An empty member
// is a part that is not there: nothing is relabelled, announced or reported for it.
struct LocaleHooks {
  // The capture library's language of the system's own dialogs ("system", "en", "ru", "zh-CN").
  std::function<void(const std::string& preference)> set_system_dialog_language;
  // The recording service's tray labels.
  std::function<void()> refresh_tray_labels;
  // The application menu, rebuilt in the new locale.
  std::function<core::Status()> rebuild_app_menu;
  // Sends an event to every page.
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  // Sets the title of the window labelled `label`, where that window exists.
  std::function<void(std::string_view label, const std::string& title)> set_window_title;
};

// Reads `locale.json` from `data_dir` (the first directory given stays) and the system's tag,
// then sets the system dialogs' language.
void initialize(const std::filesystem::path& data_dir, const LocaleHooks& hooks = {});
// The stored preference: "system", "en", "ru" or "zh-CN".
std::string read_preference();
// The effective interface locale ("en", "ru", "zh-CN").
std::string current_locale();
// The state the page reads ({preference, systemTag, revision}) after announcing a changed system tag.
core::json::Value locale_state_with_refresh(const LocaleHooks& hooks);
// The system's tag after announcing a change of it.
std::string system_locale_with_refresh(const LocaleHooks& hooks);
// Stores, applies and announces a preference (anything unknown is "system"); answers the stored one.
core::Result<std::string> set_locale_preference(const LocaleHooks& hooks, std::string_view requested);

}  // namespace locale
