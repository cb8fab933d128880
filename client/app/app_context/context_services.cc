/*
 * Connects a built application context to the shell and the command table in two separate steps.
 * install_schemes creates the asset scope and the media listener, keeps both in app.state, and
 * hands the shell its scheme handlers, page bridge and window icon; allow_asset_directory and
 * stop_media_stream find those objects again by type. install_context_services registers the
 * native texts and thin JSON adapters over the locale and start-up window calls. The adapters that
 * may change the locale state build new hooks on each call, and the hooks capture the App by
 * reference, so the App must outlive them.
 */
#include "app_context/context_services.h"

#include <cstdio>

#include <fmt/format.h>

#include "app_menu/app_menu.h"
#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"
#include "commands/handlers.h"
#include "frontend_assets/app_pages.h"
#include "frontend_assets/media_stream.h"
#include "frontend_assets/security.h"
#include "locale/locale.h"
#include "recording_windows/tray.h"
#include "shell/origin.h"
#include "shell/page_bridge.h"
#include "startup_window/startup_window.h"

namespace app_context {

namespace {

using app::CallArgs;
using app::Json;
using R = core::Result<Json>;

}  // namespace

std::shared_ptr<frontend_assets::AssetScope> install_schemes(app::App& app, const ApplicationContext& context) {
  auto scope = std::make_shared<frontend_assets::AssetScope>(app.data_dir);
  // The asset handler, the media listener and app.state share this one scope, so a directory
  // allowed later through allow_asset_directory counts for the handler already registered.
  app.state.manage(scope);
  auto assets = context.assets;
  // A copy, since the context is const and the listener's origin may be added to the policy below.
  auto security = context.config.security;
  // The web view's media engine plays http addresses, not the asset scheme: recordings stream to it
  // from loopback. Without the listener the player plays a copy of the file it reads.
  std::shared_ptr<frontend_assets::MediaStream> media;
  if (auto started = frontend_assets::MediaStream::start(scope)) {
    media = std::move(*started);
    app.state.manage(media);
    // Must come before the app scheme is registered: its lambda copies `security`, and a later
    // change would not reach the pages.
    frontend_assets::admit_source(security.csp, "media-src", media->origin());
  } else {
    std::fprintf(stderr, "[app] %s; the player plays copies of recordings\n", started.error().message.c_str());
  }
  app.shell.register_scheme(shell::kAppScheme, [assets, security](const shell::SchemeRequest& request) {
    return frontend_assets::serve_app_page(*assets, security, request);
  });
  // The application owns the listener; a page served after it is gone gets no streaming address.
  std::weak_ptr<const frontend_assets::MediaStream> weak_media = media;
  // The scope answers first and the stream is handed that answer. With no listener the weak
  // pointer locks to null and the response goes out as the scope made it.
  app.shell.register_scheme(frontend_assets::kAssetScheme, [scope, weak_media](const shell::SchemeRequest& request) {
    shell::SchemeResponse response = scope->serve(request);
    if (auto stream = weak_media.lock()) stream->name_address(request, response);
    return response;
  });
  app.shell.set_page_bridge(page_bridge_settings(context));
  const auto& icon = context.default_window_icon;
  // The context only views the pixels, so they are copied into a vector of the icon's own. A
  // failure is reported and start-up goes on.
  if (auto set = app.shell.set_default_window_icon(
          shell::WindowIcon{icon.width, icon.height, std::vector<uint8_t>(icon.rgba.begin(), icon.rgba.end())});
      !set)
    std::fprintf(stderr, "[app] default window icon: %s\n", set.error().message.c_str());
  return scope;
}

shell::ShellOperationGuard operation_guard(std::shared_ptr<const window_grants::AccessChecker> authority) {
  // Capturing the shared pointer keeps the checker alive as long as the guard, even when the
  // context is gone.
  return [authority](const shell::ShellInvocation& call) -> core::Status {
    if (!authority) return core::fail(shell::kNoBridgeText);
    // Each window holds one web view, labelled as the window.
    return authority->check(window_grants::Invocation{
        false, {call.module, call.name}, call.window_label, call.window_label,
        call.app_page ? window_grants::OriginKind::AppPages : window_grants::OriginKind::Remote});
  };
}

shell::PageBridgeSettings page_bridge_settings(const ApplicationContext& context) {
  // Pages are told the three numbers only: 1.20.3-rc.1+b5 would reach them as "1.20.3".
  const auto& v = context.package.version;
  return shell::PageBridgeSettings{operation_guard(context.permissions), context.package.name,
                                   fmt::format("{}.{}.{}", v.major, v.minor, v.patch), context.config.identifier};
}

locale::LocaleHooks locale_hooks(app::App& app) {
  locale::LocaleHooks hooks;
  hooks.set_system_dialog_language = [](const std::string& language) {
    // Either the library or its entry may be absent; the call is then skipped.
    if (const auto* library = recording::capture_library(); library && library->set_system_dialog_language)
      library->set_system_dialog_language(language.c_str());
  };
  hooks.refresh_tray_labels = [&app] { recording::refresh_tray_labels(app); };
  hooks.rebuild_app_menu = [&app] { return app_menu::build_app_menu(app); };
  hooks.emit = [&app](std::string_view event, const Json& payload) { (void)app.shell.emit(std::string(event), payload); };
  hooks.set_window_title = [&app](std::string_view label, const std::string& title) {
    // A window that is not open has no title to change, so a label without a window is passed
    // over.
    if (auto window = app.shell.window(label)) (void)window->set_title(title);
  };
  return hooks;
}

core::Status allow_asset_directory(app::App& app, const std::string& path, bool recursive) {
  auto scope = app.state.get<frontend_assets::AssetScope>();
  if (!scope) return core::fail("Asset scope is not installed");
  return scope->allow_directory(path, recursive);
}

void stop_media_stream(app::App& app) {
  if (auto media = app.state.get<frontend_assets::MediaStream>()) media->stop();
}

namespace {

// The JSON faces of the typed calls, for the page's commands.
R context_read_locale_state(app::App&, const CallArgs&) { return Json(locale::read_preference()); }
R context_refresh_locale_state(app::App& app, const CallArgs&) {
  return locale::locale_state_with_refresh(locale_hooks(app));
}
R context_system_locale_tag(app::App& app, const CallArgs&) {
  return Json(locale::system_locale_with_refresh(locale_hooks(app)));
}
R context_set_locale_preference(app::App& app, const CallArgs& args) {
  return Json(TRY(locale::set_locale_preference(locale_hooks(app), core::json::member_text(args.values, "preference"))));
}
R context_frontend_committed(app::App& app, const CallArgs& args) {
  // The calling window's label decides, since a report from a window other than the main one is
  // refused.
  TRY(startup_window::frontend_committed(app, args.window));
  return Json();
}

}  // namespace

void install_context_services(app::App& app) {
  app.state.manage(std::make_shared<app::NativeTexts>(app::NativeTexts{
      [] { return locale::current_locale(); },
      [](const std::string& locale, std::string_view key) { return locale::translate(locale, key); }}));
  // Read at each dialog, so that a switch of the interface language shows in the next one.
  shell::set_dialog_texts([] { return dialog_texts_in(locale::current_locale()); });
  commands::CommandHandlers& h = commands::handlers(app);
  h.voice_locale_preference = commands::answer_now(context_read_locale_state);
  h.voice_locale_state = commands::answer_now(context_refresh_locale_state);
  // Two command names share one adapter, so both look the system locale up afresh and give the
  // same answer.
  h.voice_refresh_locale = commands::answer_now(context_system_locale_tag);
  h.voice_system_locale = commands::answer_now(context_system_locale_tag);
  h.voice_set_locale_preference = commands::answer_now(context_set_locale_preference);
  h.voice_frontend_committed = commands::answer_now(context_frontend_committed);
}

}  // namespace app_context
