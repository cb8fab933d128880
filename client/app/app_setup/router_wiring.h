#pragma once
// Joins the voice_api router to the application: its ports filled from the running program, the
// managed workspace service, and the page's commands that it serves. The ports are made once per
// application, before the first request, and only read afterwards.
#include <memory>

#include "app_runtime/app.h"
#include "workspace/exports/export_command.h"
#include "workspace/router/register.h"
#include "workspace/router/router_ports.h"
#include "workspace/router/voice_api_router.h"

namespace app_setup {

// The router's ports over `app`: every owner a direct call of the subsystem's own function. The
// processing service arrives during set-up, so its owners look it up at each call and answer "The
// processing service is not running" until then; the batch run is the workspace service's own
// until that service takes it over.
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

// The workspace service as the application manages it (in the workspace's namespaces, as the
// router's own functions are).
namespace workspace::router {

// The managed state of the workspace service, or the "workspace is not open" error.
core::Result<std::shared_ptr<WorkspaceState>> managed_state(app::App& app);

// Where the service's application events go: one ShellEventEmitter over app.shell, managed so it
// lives as long as the tasks that emit through it.
EventEmitter& shell_events(app::App& app);

// Makes the opened workspace the managed service: sets `service` of the managed app::Workspace
// (registering one for its directory when none is managed yet). Returns the state.
std::shared_ptr<WorkspaceState> manage_workspace(app::App& app, Workspace workspace);

}  // namespace workspace::router

namespace workspace {

// A request over the application's router ports, for the command and the tests that drive a whole
// application.
PendingAnswer start_voice_api_request(app::App& app, WorkspaceState& ws, VoiceApiRequest request);
Answer route_voice_api_request(app::App& app, WorkspaceState& ws, VoiceApiRequest request);

}  // namespace workspace
