#pragma once
// The MCP page of the front end: the connection table, whether the bridge program is present, the
// access service's error states and the tools a client would get. It runs on the caller's thread
// under the workspace writer lock, never serves MCP (switching it on is always refused) and never
// reaches the application object: the shell hands it McpSettingsPorts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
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

// What the page reads and flags of the program's MCP access service. An empty member is a service
// that was never prepared: no error to show, and nowhere to keep the audit error.
struct McpSettingsPorts {
  const core::Clock* clock = &core::real_clock();
  // The set-up's failure to prepare the local service, and the audit gate's failure to save an event.
  std::function<std::optional<std::string>()> service_error;
  std::function<std::optional<std::string>()> audit_error;
  // Keeps the audit gate's error for the page until the program restarts.
  std::function<void(std::string_view text)> flag_audit_error;
};

// The bridge program beside `executable` (the running one when not given).
core::Result<std::filesystem::path> locate_mcp_helper(
    const std::optional<std::filesystem::path>& executable = std::nullopt);

// The tools an outside client is offered: the bridge program's own catalogue.
core::json::Value tool_definitions();

// Sets the audit error on the page and answers the tool error a client would get.
core::json::Value audit_unavailable(const McpSettingsPorts& ports);

// One action of the MCP page, under the workspace writer lock.
core::Result<core::json::Value> handle_settings_action(const McpSettingsPorts& ports, workspace::WorkspaceState& ws,
                                                       std::string_view path, std::string_view method,
                                                       const core::json::Value& body);

// The journal of one copy of the client configuration (module "mcp", event "configuration_copy").
void record_configuration_copy(std::string_view stage, std::string_view outcome,
                               std::optional<std::string_view> reason_code,
                               std::optional<std::pair<uint64_t, uint64_t>> bytes_and_elapsed_ms);

}  // namespace mcp_access
