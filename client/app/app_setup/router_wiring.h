#pragma once
// Joins the voice_api router to the application: its ports filled from the running program, the
// workspace service's operations by name, and the page's commands that it serves. The ports are
// made once per application, before the first request, and only read afterwards.
#include <memory>

#include "app_runtime/app.h"
#include "workspace/exports/export_command.h"
#include "workspace/router/router_ports.h"

namespace app_setup {

// The router's ports over `app`: the workspace service's own owners and the runtime directly, the
// other subsystems' owners through their operations.
workspace::router::RouterPorts make_router_ports(app::App& app);

// The ports the requests of `app` use: the installed ones, else make_router_ports at first use.
std::shared_ptr<const workspace::router::RouterPorts> router_ports(app::App& app);

// Makes `ports` the ones the requests of `app` use; before the first request.
void install_router_ports(app::App& app, std::shared_ptr<const workspace::router::RouterPorts> ports);

// The page's commands the router serves: voice_api, voice_reveal_export,
// voice_change_workspace_location, voice_library_response_invalid and voice_mcp_audit_export.
// Before the event loop.
void install_router_commands(app::App& app);

// voice_api: hands method, path and body to the router and answers when the router does, without
// holding the thread it was called on.
void voice_api(app::App& app, const app::CallArgs& args, app::AnswerLater done);
// voice_change_workspace_location: the folder dialog of a new workspace location.
core::Result<app::Json> change_workspace_location(app::App& app, const app::CallArgs& args);

// The export command's ports over `app`: the workspace, the blocking pool, the clock and the print
// of a window, read from the running program at each call. `app` must outlive them.
workspace::ExportPorts export_ports(app::App& app);

}  // namespace app_setup
