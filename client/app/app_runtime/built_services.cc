#include "app_runtime/built_services.h"

#include "core/paths.h"
#include "workspace/router/register.h"
#include "workspace_location/workspace_location.h"

namespace app {

namespace {

using R = core::Result<Json>;

// Resolves and opens the workspace. A database-open failure is an answer, not an error: setup shows
// the recovery dialog for it.
R resolve_startup_location(App& app, const CallArgs& args) {
  const std::filesystem::path data_dir = args.values.value("data_dir", app.data_dir.string());
  const std::string bundle = args.values.value("bundle_id", std::string(core::paths::kBundleIdentifier));
  workspace::OpenOptions options;
  options.clock = app.clock;
  auto resolved = workspace_location::resolve_startup_location(data_dir, bundle, options);
  if (!resolved) {
    if (!resolved.error().database) return core::fail(resolved.error().error);
    const auto& db = *resolved.error().database;
    Json failure{{"workspace_dir", db.directory.string()}, {"custom_location", db.is_custom_location}};
    if (db.error.kind == storage::DatabaseOpenError::Kind::SchemaTooNew) {
      failure["kind"] = "schema_too_new";
      failure["disk"] = db.error.disk;
      failure["supported"] = db.error.supported;
    } else {
      failure["kind"] = "migration_failed";
      failure["reason_code"] = db.error.reason_code;
      failure["detail"] = db.error.detail;
      if (db.error.backup) failure["backup"] = *db.error.backup;
    }
    return Json{{"database_open_failure", failure}};
  }
  const std::string dir = resolved->workspace.dir().string();
  auto holder = app.state.get<OpenedWorkspace>();
  if (!holder) {
    app.state.manage(std::make_shared<OpenedWorkspace>());
    holder = app.state.get<OpenedWorkspace>();
  }
  holder->workspace.emplace(std::move(resolved->workspace));
  const bool unavailable = resolved->status && resolved->status->location_unavailable();
  holder->status = std::move(resolved->status);
  return Json{{"workspace_dir", dir},
              {"status", Json{{"location_unavailable", unavailable}}}};
}

}  // namespace

void register_built_services(App& app) {
  app.services.set("workspace_database::resolve_startup_location", resolve_startup_location);
  workspace::router::install_workspace_service(app.services);
}

}  // namespace app
