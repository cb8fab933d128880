#pragma once
// The MCP page's application face. The typed functions are in mcp_access.h; the one below takes
// the application object, so the shell defines it (app_setup/mcp_settings_install.cc) over the
// ports it fills.
#include "mcp_access/mcp_access.h"

namespace app {
struct App;
}  // namespace app

namespace mcp_access {

// audit_unavailable over the application's MCP access service.
core::json::Value audit_unavailable(app::App& app);

}  // namespace mcp_access
