#pragma once
// Hands the MCP page its ports over the application's MCP access service and the clock.
#include "app_runtime/app.h"
#include "mcp_access/mcp_access.h"

namespace app_setup {

// The ports of the MCP page over `app` (which outlives every use of them).
mcp_access::McpSettingsPorts mcp_settings_ports(app::App& app);

// The MCP page's action over the open workspace; "The workspace is not open" without one.
core::Result<app::Json> mcp_settings_action(app::App& app, std::string_view path, std::string_view method,
                                            const app::Json& body);

}  // namespace app_setup

namespace mcp_access {

// audit_unavailable over the application's MCP access service.
core::json::Value audit_unavailable(app::App& app);

}  // namespace mcp_access
