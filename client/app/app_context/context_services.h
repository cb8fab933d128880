#pragma once
// Plugs the generated context's services into the program: the app and asset schemes on the shell,
// and the locale, start-up window and asset-scope operations in the service registry.
#include <memory>

#include "app_context/application_context.h"
#include "app_runtime/app.h"
#include "frontend_assets/asset_protocol.h"

namespace app_context {

// Registers "app" (the front end from the context's asset table, with the page policy) and "asset"
// (files in the asset scope) on app.shell, and manages the AssetScope in app.state. Call before
// the shell runs.
std::shared_ptr<frontend_assets::AssetScope> install_schemes(app::App& app, const ApplicationContext& context);

// Replaces the placeholders "locale::*", "startup_window::*" and "asset_scope::allow_directory".
void register_context_services(app::ServiceRegistry& registry);

}  // namespace app_context
