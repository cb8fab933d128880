#pragma once
// The MCP page of the front end: the connection table, whether the bridge program is present, the
// access service's error states and the tools a client would get. This version never serves MCP:
// switching it on is always refused, switching it off, revoking a connection and reading or
// clearing the activity history work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"
#include "core/json.h"

namespace workspace {
class WorkspaceState;
}

namespace mcp_access {

inline constexpr std::string_view kMcpDisabled = "MCP is disabled in this version of Vesperlyn.";
inline constexpr std::string_view kHelperName = "vesperlyn-mcp";
inline constexpr std::string_view kAuditErrorText =
    "The local audit log could not save an event. Requests that cannot be audited are blocked. Check disk space, "
    "then retry.";
// The bridge program's tool definitions, served by the bridge program's module.
inline constexpr std::string_view kToolDefinitions = "vesperlyn_mcp::tools::definitions";

// The bridge program beside `executable` (the running one when not given).
core::Result<std::filesystem::path> locate_mcp_helper(
    const std::optional<std::filesystem::path>& executable = std::nullopt);

// Sets the audit error on the page and answers the tool error a client would get.
core::json::Value audit_unavailable(app::App& app);

// One action of the MCP page, under the workspace writer lock.
core::Result<core::json::Value> handle_settings_action(app::App& app, workspace::WorkspaceState& ws,
                                                       std::string_view path, std::string_view method,
                                                       const core::json::Value& body);

// The journal of one copy of the client configuration (module "mcp", event "configuration_copy").
void record_configuration_copy(std::string_view stage, std::string_view outcome,
                               std::optional<std::string_view> reason_code,
                               std::optional<std::pair<uint64_t, uint64_t>> bytes_and_elapsed_ms);

// Registers handle_settings_action and record_configuration_copy with the service registry.
void install(app::ServiceRegistry& registry);

}  // namespace mcp_access
