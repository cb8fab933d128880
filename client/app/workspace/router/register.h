#pragma once
// How the workspace service joins the program: the managed state over the open workspace, and the
// service operations it serves in place of their placeholders ("task::voice_api",
// "task::voice_reveal_export", "workspace::record_library_response_invalid"), plus the placeholders
// of the owners its routes hand work to. Setup calls install_workspace_service once, before the
// event loop answers commands.
#include <memory>

#include "app_runtime/app.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"

namespace workspace::router {

void install_workspace_service(app::ServiceRegistry& registry);

// Makes the opened workspace the managed service: sets `service` of the managed app::Workspace
// (registering one for its directory when none is managed yet). Returns the state.
std::shared_ptr<WorkspaceState> manage_workspace(app::App& app, Workspace workspace);

}  // namespace workspace::router
