#include "app_context/context_services.h"

#include <cstdio>

#include <fmt/format.h>

#include "frontend_assets/app_pages.h"
#include "shell/page_bridge.h"
#include "locale/catalogue.h"
#include "locale/locale_state.h"
#include "shell/origin.h"
#include "startup_window/startup_window.h"

namespace app_context {

namespace {

using app::CallArgs;
using app::Json;
using R = core::Result<Json>;

std::string text_arg(const CallArgs& args, const char* key) {
  const Json& v = core::json::member(args.values, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::shared_ptr<frontend_assets::AssetScope> install_schemes(app::App& app, const ApplicationContext& context) {
  auto scope = std::make_shared<frontend_assets::AssetScope>(app.data_dir);
  app.state.manage(scope);
  auto assets = context.assets;
  auto security = context.config.security;
  app.shell.register_scheme(shell::kAppScheme, [assets, security](const shell::SchemeRequest& request) {
    return frontend_assets::serve_app_page(*assets, security, request);
  });
  app.shell.register_scheme(frontend_assets::kAssetScheme,
                            [scope](const shell::SchemeRequest& request) { return scope->serve(request); });
  app.shell.set_page_bridge(page_bridge_settings(context));
  const auto& icon = context.default_window_icon;
  if (auto set = app.shell.set_default_window_icon(
          shell::WindowIcon{icon.width, icon.height, std::vector<uint8_t>(icon.rgba.begin(), icon.rgba.end())});
      !set)
    std::fprintf(stderr, "[app] default window icon: %s\n", set.error().message.c_str());
  return scope;
}

shell::ShellOperationGuard operation_guard(std::shared_ptr<const window_grants::AccessChecker> authority) {
  return [authority](const shell::ShellInvocation& call) -> core::Status {
    if (!authority) return core::fail(shell::kNoBridgeText);
    // Each window holds one web view, labelled as the window.
    return authority->check(window_grants::Invocation{
        false, {call.module, call.name}, call.window_label, call.window_label,
        call.app_page ? window_grants::OriginKind::AppPages : window_grants::OriginKind::Remote});
  };
}

shell::PageBridgeSettings page_bridge_settings(const ApplicationContext& context) {
  const auto& v = context.package.version;
  return shell::PageBridgeSettings{operation_guard(context.permissions), context.package.name,
                                   fmt::format("{}.{}.{}", v.major, v.minor, v.patch), context.config.identifier};
}

void register_context_services(app::ServiceRegistry& r) {
  r.set("locale::initialize", [](app::App& app, const CallArgs& args) -> R {
    const std::string dir = text_arg(args, "data_dir");
    locale::initialize(dir.empty() ? app.data_dir : std::filesystem::path(dir));
    return Json();
  });
  r.set("locale::current_locale", [](app::App&, const CallArgs&) -> R { return Json(locale::current_locale()); });
  r.set("locale::translate", [](app::App&, const CallArgs& args) -> R {
    return Json(locale::translate(text_arg(args, "locale"), text_arg(args, "key")));
  });
  r.set("locale::read_locale_state", [](app::App&, const CallArgs&) -> R { return Json(locale::read_preference()); });
  r.set("locale::refresh_locale_state",
        [](app::App& app, const CallArgs&) -> R { return locale::locale_state_with_refresh(app); });
  r.set("locale::system_locale_tag",
        [](app::App& app, const CallArgs&) -> R { return Json(locale::system_locale_with_refresh(app)); });
  r.set("locale::set_locale_preference", [](app::App& app, const CallArgs& args) -> R {
    auto preference = locale::set_locale_preference(app, text_arg(args, "preference"));
    if (!preference) return std::unexpected(preference.error());
    return Json(*preference);
  });
  r.set("startup_window::start", [](app::App& app, const CallArgs&) -> R {
    startup_window::start(app);
    return Json();
  });
  r.set("startup_window::report_frontend_committed", [](app::App& app, const CallArgs& args) -> R {
    if (auto done = startup_window::frontend_committed(app, args.window); !done) return std::unexpected(done.error());
    return Json();
  });
  r.set("asset_scope::allow_directory", [](app::App& app, const CallArgs& args) -> R {
    auto scope = app.state.get<frontend_assets::AssetScope>();
    if (!scope) return core::fail("Asset scope is not installed");
    const Json& recursive = core::json::member(args.values, "recursive");
    if (auto ok = scope->allow_directory(text_arg(args, "path"), !recursive.is_boolean() || recursive.get<bool>()); !ok)
      return std::unexpected(ok.error());
    return Json();
  });
}

}  // namespace app_context
