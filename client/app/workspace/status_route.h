#pragma once
// The `status` route (the application as a whole, for the front end's start and refresh) and the
// `whats-new/seen` route that stores the last seen release.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace/workspace_state.h"

namespace workspace {

// What the workspace location reports; absent when that state is not managed.
struct LocationFacts {
  bool unavailable = false;
  std::optional<std::string> pending_dir;
};

// What the status route asks of the rest of the program, handed down by the router.
struct StatusSources {
  // The processing service's status document; an error when it cannot answer.
  std::function<core::Result<core::json::Value>()> ai_status;
  std::string app_version;
};

core::Result<core::json::Value> route_status(const StatusSources& sources, WorkspaceState& ws,
                                             const LocationFacts& location);
// The version was checked by the router (5 to 32 characters of digits, "-" and ".").
core::Result<core::json::Value> route_whats_new_seen(WorkspaceState& ws, std::string_view version);
bool valid_build_version(const core::json::Value& version);

}  // namespace workspace
