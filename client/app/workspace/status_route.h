#pragma once
// The `status` route (the application as a whole, for the front end's start and refresh) and the
// `whats-new/seen` route that stores the last seen release.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace/workspace_state.h"

namespace app {
struct App;
}

namespace workspace {

// What the workspace location reports; absent when that state is not managed.
struct LocationFacts {
  bool unavailable = false;
  std::optional<std::string> pending_dir;
};

core::Result<core::json::Value> route_status(app::App& app, WorkspaceState& ws,
                                             const LocationFacts& location);
// The version was checked by the router (5 to 32 characters of digits, "-" and ".").
core::Result<core::json::Value> route_whats_new_seen(WorkspaceState& ws, std::string_view version);
bool valid_build_version(const core::json::Value& version);

}  // namespace workspace
