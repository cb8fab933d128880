#pragma once
// Plugs the generated context's services into the program: the app and asset schemes on the shell,
// the locale and start-up window commands, and the asset scope.
#include <memory>

#include "app_context/application_context.h"
#include "app_runtime/app.h"
#include "frontend_assets/asset_protocol.h"
#include "locale/locale.h"
#include "shell/dialog_texts.h"

namespace app_context {

// Registers "app" (the front end from the context's asset table, with the page policy) and "asset"
// (files in the asset scope) on app.shell, and manages the AssetScope in app.state. Starts the
// loopback MediaStream over the same scope (managed in app.state too): its origin joins the page
// policy's media-src and each admitted asset answer names the file's streaming address; when it
// cannot listen, that is said once on standard error and the pages go without. Also hands the
// shell the rest of what it serves pages with: the page bridge gated by the context's permission
// authority, with the package identity, and the default window icon. Call before the shell runs.
std::shared_ptr<frontend_assets::AssetScope> install_schemes(app::App& app, const ApplicationContext& context);

// The page bridge's guard: the permission authority's answer for the calling window's label, as
// an app page or a remote one. No authority refuses everything.
shell::ShellOperationGuard operation_guard(std::shared_ptr<const window_grants::AccessChecker> authority);
shell::PageBridgeSettings page_bridge_settings(const ApplicationContext& context);

// The shell's side of a locale change: the system dialogs' language, the tray labels, the menu,
// the event to every page and the recording windows' titles.
locale::LocaleHooks locale_hooks(app::App& app);

// Stops the loopback media listener and joins its thread; the end of the run calls it, since the
// application object may outlive the loop.
void stop_media_stream(app::App& app);

// Lets the asset scheme serve files under `path` (and below it when `recursive`).
core::Status allow_asset_directory(app::App& app, const std::string& path, bool recursive);

// The shell's file dialogs' words in `locale` ("en", "ru" or "zh-CN"; English for any other).
shell::DialogTexts dialog_texts_in(std::string_view locale);

// The native texts in the locale (the shell's file dialogs' words too) and the page's locale and
// start-up commands. Call before the event loop starts.
void install_context_services(app::App& app);

}  // namespace app_context
