#pragma once
// The MCP page's operations in the program's registry. The typed functions are in mcp_access.h;
// the adapters below take the application object, so the shell defines them
// (app_setup/mcp_settings_install.cc) over the ports it fills.
#include "mcp_access/mcp_access.h"

namespace app {
struct App;
class ServiceRegistry;
}  // namespace app

namespace mcp_access {

// The bridge program's tool definitions, served by the bridge program's module.
inline constexpr std::string_view kToolDefinitions = "vesperlyn_mcp::tools::definitions";

// audit_unavailable over the application's MCP access service.
core::json::Value audit_unavailable(app::App& app);

// Registers handle_settings_action, record_configuration_copy and the tool definitions.
void install(app::ServiceRegistry& registry);

}  // namespace mcp_access
