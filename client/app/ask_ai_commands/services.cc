#include "ask_ai_commands/services.h"

#include "app_runtime/service_state.h"
#include "ask_ai/trace_store.h"
#include "workspace/workspace_state.h"

namespace ask_ai_commands {

using app::CallArgs;
using app::Json;

core::Result<std::filesystem::path> workspace_dir(app::App& app) {
  auto ws = app.state.get<app::Workspace>();
  if (!ws) return core::fail("Workspace is not available");
  if (ws->service) return ws->service->data_dir();
  if (ws->root.empty()) return core::fail("Workspace is not available");
  return ws->root;
}

void install_services(app::ServiceRegistry& registry) {
  registry.set("ask_ai::trace_path", [](app::App& app, const CallArgs& a) -> core::Result<Json> {
    const Json& run_id = core::json::member(a.values, "runId");
    const auto dir = TRY(workspace_dir(app));
    const auto path = TRY(ask_ai::trace_path(dir, run_id.is_string() ? run_id.get<std::string>() : std::string()));
    return Json(path.string());
  });
  registry.set("AskAiService::cancel_all_operations", [](app::App& app, const CallArgs&) -> core::Result<Json> {
    auto service = app.state.get<app::AskAiService>();
    if (!service) return Json();
    TRY(service->runs.cancel_all([&app] {
      if (auto ai = app.state.get<app::AiService>()) ai->notify_inference_waiters();
    }));
    return Json();
  });
}

}  // namespace ask_ai_commands
