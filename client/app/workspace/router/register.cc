#include "workspace/router/register.h"

#include "app_runtime/service_state.h"
#include "core/journal.h"
#include "workspace/frontend_reports.h"
#include "workspace/owners.h"
#include "workspace/router/voice_api_router.h"

namespace workspace::router {

namespace {

using app::CallArgs;
using app::Json;
using R = core::Result<Json>;

constexpr std::string_view kWorkspaceNotOpen = "The workspace is not open";

std::string text_value(const CallArgs& a, const char* key) {
  if (auto s = core::json::as_string(core::json::member(a.values, key))) return std::string(*s);
  return {};
}

// The command hands method, path and body to the router unchanged.
R voice_api(app::App& app, const CallArgs& a) {
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail(std::string(kWorkspaceNotOpen));
  VoiceApiRequest request{text_value(a, "method"), text_value(a, "path"), core::json::member(a.values, "body")};
  return route_voice_api_request(app, *managed->service, std::move(request));
}

R voice_reveal_export(app::App& app, const CallArgs& a) {
  const std::string destination = text_value(a, "destination");
  const std::string id = text_value(a, "id");
  runtime_journal::record("export", "export_reveal_started", {{"memo_id", id}});
  auto done = app.tasks.blocking()
                  .submit([&app, destination] {
                    return owners::call(app, owners::kRevealFile, Json{{"path", destination}, {"select", true}});
                  })
                  .wait();
  if (!done) {
    runtime_journal::record("export", "export_reveal_failed", {{"memo_id", id}, {"outcome", "failed"}});
    return core::fail(done.error());
  }
  runtime_journal::record("export", "export_reveal_succeeded", {{"memo_id", id}, {"outcome", "complete"}});
  return Json();
}

R record_library_response_invalid(app::App&, const CallArgs& a) {
  TRY(report_library_response_invalid(text_value(a, "operationId")));
  return Json();
}

}  // namespace

void install_workspace_service(app::ServiceRegistry& registry) {
  registry.set("task::voice_api", voice_api);
  registry.set("task::voice_reveal_export", voice_reveal_export);
  registry.set("workspace::record_library_response_invalid", record_library_response_invalid);
  owners::install_placeholders(registry);
}

std::shared_ptr<WorkspaceState> manage_workspace(app::App& app, Workspace workspace) {
  auto state = std::make_shared<WorkspaceState>(std::move(workspace));
  auto managed = app.state.get<app::Workspace>();
  if (!managed) {
    app.state.manage(std::make_shared<app::Workspace>(app::Workspace{state->data_dir(), state}));
  } else {
    managed->service = state;
  }
  return state;
}

}  // namespace workspace::router
