#include "app_setup/reconstruction_models.h"

#include <memory>
#include <optional>

#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_runtime/start_wrappers.h"
#include "model_catalog/preferences.h"
#include "pipeline/ai_service.h"
#include "workspace/router/register.h"
#include "workspace/settings_route.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace {

namespace rc = external_recorder::reconstruction;
using core::json::Value;

// The catalogue members a job snapshots of its model.
Value reconstruction_model_entry(const ask_ai_models::LocalModelEntry& entry) {
  return Value{{"id", std::string(entry.id)},
               {"repository", std::string(entry.repository)},
               {"revision", std::string(entry.revision)},
               {"file", std::string(entry.file)},
               {"sha256", std::string(entry.sha256)},
               {"backend", std::string(entry.inference.backend)},
               {"context_tokens", entry.inference.context_tokens}};
}

// One started server for one deciding pass; the questions of the pass take it in turn.
struct BoundaryRuntime {
  std::shared_ptr<ask_ai_runtime::ProgramStartHost> host;
  ask_ai_runtime::ServerHandle handle;
  std::string model;
};

// A question to the server, asked again once on a restarted server when the first one found it
// dead; any other failure comes back as the request gave it.
rc::BoundaryOutcome<rc::BoundaryDecision> ask_boundary_with_restart(BoundaryRuntime& runtime, const std::string& system,
                                                                    const std::string& user,
                                                                    const std::vector<std::string>& allowed,
                                                                    const std::atomic<int32_t>& cancel) {
  std::optional<rc::BoundaryError> request_error;
  auto answered = ask_ai_runtime::with_runtime_restart<rc::BoundaryDecision>(
      runtime.handle, [&](ask_ai_runtime::ServerHandle& handle) -> core::Result<rc::BoundaryDecision> {
        request_error.reset();
        rc::BoundaryServer server;
        server.base_url = handle.server->base_address() + "/v1";
        server.access_key = handle.server->access_key();
        server.model = runtime.model;
        server.ensure_alive = [&handle]() -> core::Status {
          auto alive = ask_ai_runtime::ensure_alive(handle);
          if (!alive) return std::unexpected(alive.error());
          return {};
        };
        auto outcome = rc::post_boundary_request(server, system, user, allowed, cancel);
        if (outcome) return std::move(*outcome);
        request_error = outcome.error();
        return core::fail(outcome.error().message);
      });
  if (answered) return std::move(*answered);
  // A live server that answered with a failure: that failure. No server left: the start failed.
  if (request_error && runtime.handle.server && !runtime.handle.lost) return std::unexpected(*request_error);
  return std::unexpected(rc::BoundaryError{rc::BoundaryErrorKind::RuntimeStartFailed, answered.error().message});
}

core::Result<rc::AskBoundary> start_boundary_runtime(const Value& model_snapshot,
                                                     const std::shared_ptr<std::atomic<bool>>& runtime_cancel,
                                                     const rc::SharedCancelCell& cancel) {
  auto runtime = std::make_shared<BoundaryRuntime>();
  runtime->host = std::make_shared<ask_ai_runtime::ProgramStartHost>();
  runtime->model = core::json::member_text(model_snapshot, "id");
  // The restart keeps the run's cancel: a restart after the run was cancelled stops as well.
  auto ready = ask_ai_runtime::await_runtime_ready_for_reconstruction(
      runtime->host, runtime->model, [runtime_cancel] { return runtime_cancel && runtime_cancel->load(); });
  if (!ready) return std::unexpected(ready.error());
  runtime->handle.server.emplace(std::move(ready->server));
  runtime->handle.restart = std::move(ready->restart);
  runtime->handle.registry = &runtime->host->registry();
  return rc::AskBoundary([runtime, cancel](const std::string& system, const std::string& user,
                                           const std::vector<std::string>& allowed) {
    return ask_boundary_with_restart(*runtime, system, user, allowed, *cancel);
  });
}

}  // namespace

void wire_reconstruction_models(app::App& app, rc::RunPorts& ports) {
  ports.model_preferences = [&app]() -> core::Result<rc::ModelPreferences> {
    auto ws = TRY(workspace::router::managed_state(app));
    auto guard = TRY(workspace_database::lock_writer_checked(ws->writer()));
    Value settings = workspace::read_preferences(guard.connection());
    std::string model = model_catalog::default_ai_model(settings);
    return rc::ModelPreferences{std::move(settings), std::move(model)};
  };
  ports.installed_model = [](const std::string& model) -> std::optional<Value> {
    auto installed = ask_ai_models::resolve_installed_model(model, ask_ai_models::always_continue());
    if (!installed) return std::nullopt;
    return reconstruction_model_entry(installed->entry);
  };
  ports.start_runtime = start_boundary_runtime;
  // The queue of every local model user; the run takes its turn only while it asks the model.
  if (auto ai = app.state.get<pipeline::AiService>()) ports.inference = ai->inference();
}

}  // namespace app_setup
