#pragma once
// How the workspace service joins the program: the managed state over the open workspace, and the
// service operations it serves in place of their placeholders ("task::voice_api",
// "task::voice_reveal_export", "workspace::record_library_response_invalid"), plus the placeholders
// of the owners its routes hand work to. Setup calls install_workspace_service once, before the
// event loop answers commands. It also serves the owners the service has itself
// ("trash::check_trash", "trash::delete_permanently_task", "workspace::run_batch_action").
#include <memory>

#include "app_runtime/app.h"
#include "workspace/event_emitter.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"

namespace workspace::router {

void install_workspace_service(app::ServiceRegistry& registry);

// The managed state of the workspace service, or the "workspace is not open" error.
core::Result<std::shared_ptr<WorkspaceState>> managed_state(app::App& app);

// Where the service's application events go: one ShellEventEmitter over app.shell, managed so it
// lives as long as the tasks that emit through it.
EventEmitter& shell_events(app::App& app);

// Makes the opened workspace the managed service: sets `service` of the managed app::Workspace
// (registering one for its directory when none is managed yet). Returns the state.
std::shared_ptr<WorkspaceState> manage_workspace(app::App& app, Workspace workspace);

}  // namespace workspace::router
