#pragma once
// The application menu, built from localised texts and installed on the shell. Rebuilt whole when
// the interface language changes. Only the quit entry is ours ("recorder-app-quit"): it asks the
// recorder's quit coordination rather than ending the process.
//
// On Linux the shell offers no system-provided entries: Services and Hide Others have no
// equivalent there and are left out; the others (Full Screen, Minimize and Zoom among them) are
// carried out by handle_menu_event on the front window.
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"
#include "shell/shell.h"

namespace app_menu {

inline constexpr const char* kQuitItemId = "recorder-app-quit";
inline constexpr const char* kWindowMenuId = "window-menu";
inline constexpr const char* kHelpMenuId = "help-menu";

// "native.menu.<key>" in `locale` (English fallback).
std::string menu_text(app::App& app, const std::string& locale, std::string_view key);

// The menu for the current interface locale.
shell::Menu build_menu(app::App& app);
// Builds and installs it; the shell's error ends the build with nothing installed.
core::Status build_app_menu(app::App& app);

// The menu-event listener: the quit entry goes to the quit coordination, standard entries are
// carried out here, and any other id is ignored.
void handle_menu_event(app::App& app, const std::string& item_id);

}  // namespace app_menu
