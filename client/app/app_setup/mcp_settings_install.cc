/*
 * Gives the MCP settings page its callbacks over the application and runs the page's actions on
 * the open workspace. Each action first needs the workspace, then gets a fresh set of ports for
 * that one call.
 */
#include "app_setup/mcp_settings_install.h"

#include <mutex>

#include "app_runtime/service_state.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace {

// Copies the text under the lock, so the caller can use it after the release; `mu` must be the
// mutex that guards `v`.
std::optional<std::string> mcp_read_guarded_error(std::mutex& mu, const std::optional<std::string>& v) {
  std::lock_guard lock(mu);
  return v;
}

}  // namespace

mcp_access::McpSettingsPorts mcp_settings_ports(app::App& app) {
  mcp_access::McpSettingsPorts ports;
  ports.clock = app.clock;
  // The access service is looked up at each use: the set-up prepares it after the page can call.
  ports.service_error = [&app]() -> std::optional<std::string> {
    auto access = app.state.get<app::McpAccess>();
    if (!access) return std::nullopt;
    return mcp_read_guarded_error(access->service_error_mu, access->service_error);
  };
  ports.audit_error = [&app]() -> std::optional<std::string> {
    auto access = app.state.get<app::McpAccess>();
    if (!access) return std::nullopt;
    return mcp_read_guarded_error(access->audit_error_mu, access->audit_error);
  };
  // The newest text replaces the one before. Until the access service is managed there is nowhere
  // to keep it, and it is dropped.
  ports.flag_audit_error = [&app](std::string_view text) {
    auto access = app.state.get<app::McpAccess>();
    if (!access) return;
    std::lock_guard lock(access->audit_error_mu);
    access->audit_error = std::string(text);
  };
  return ports;
}

core::Result<app::Json> mcp_settings_action(app::App& app, std::string_view path, std::string_view method,
                                            const app::Json& body) {
  auto ws = TRY(workspace::router::managed_state(app));
  return mcp_access::handle_settings_action(mcp_settings_ports(app), *ws, path, method, body);
}

}  // namespace app_setup

// The MCP page's application face.
namespace mcp_access {

// Not a recursion: the argument is a McpSettingsPorts, which selects the overload that takes
// ports.
core::json::Value audit_unavailable(app::App& app) { return audit_unavailable(app_setup::mcp_settings_ports(app)); }

}  // namespace mcp_access
