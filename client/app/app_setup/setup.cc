#include "app_setup/setup.h"

#include <chrono>
#include <sys/stat.h>

#include "app_menu/app_menu.h"
#include "app_runtime/built_services.h"
#include "app_runtime/native_text.h"
#include "app_runtime/service_state.h"
#include "app_setup/mcp_socket.h"
#include "app_setup/import_diagnostics.h"
#include "app_setup/media_probe.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/startup_flags.h"
#include "core/journal.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "database_recovery/recovery_answer.h"
#include "native_texts/builtin_tables.h"
#include "processing_progress/error_class.h"
#include "storage/open_error.h"
#include "titlebar/titlebar.h"
#include "transcript_timing/workspace_hooks.h"
#include "workspace/router/register.h"

namespace app_setup {

namespace {

using app::App;
using app::Json;

struct Steps {
  App& app;
  const SetupOptions& options;

  void begin(int n, std::string_view name) const {
    if (options.on_step) options.on_step(n, name);
  }

  // One service call. A placeholder is journaled and skipped (nothing); a real failure is returned
  // when the step may fail and journaled otherwise. The journal keeps the step as a slug and the
  // failure as its class, never the message text.
  core::Result<std::optional<Json>> call(std::string_view op, Json args = Json::object(), bool may_fail = false) const {
    app::CallArgs call_args;
    call_args.values = std::move(args);
    auto r = app.services.call(op, app, call_args);
    if (r) return std::optional<Json>(std::move(*r));
    if (app::is_pending(r.error())) {
      runtime_journal::record("app", "skipped",
                              Json{{"step_id", step_id(op)}, {"outcome", "skipped"}, {"reason_code", "pending"}});
      return std::optional<Json>();
    }
    if (may_fail) return std::unexpected(r.error());
    runtime_journal::record("app", "failed",
                            Json{{"step_id", step_id(op)},
                                 {"outcome", "failed"},
                                 {"error_class", processing_progress::classify_error(r.error().message)}});
    return std::optional<Json>();
  }
};

// The database-open failure as the workspace location resolution reports it.
struct OpenFailure {
  storage::DatabaseOpenError error;
  std::filesystem::path workspace_dir;
  bool custom_location = false;
  Json details;
};

std::optional<OpenFailure> open_failure_of(const Json& resolved) {
  const Json& f = core::json::member(resolved, "database_open_failure");
  if (!f.is_object()) return std::nullopt;
  OpenFailure out;
  const auto kind = core::json::as_string(core::json::member(f, "kind")).value_or("migration_failed");
  if (kind == "schema_too_new") {
    out.error = storage::DatabaseOpenError::schema_too_new(f.value("disk", 0));
    out.error.supported = f.value("supported", out.error.supported);
  } else {
    std::optional<std::string> backup;
    if (auto b = core::json::as_string(core::json::member(f, "backup"))) backup = std::string(*b);
    out.error = storage::DatabaseOpenError::migration_failed(f.value("reason_code", "migration_failed"),
                                                             f.value("detail", ""), backup);
  }
  out.workspace_dir = f.value("workspace_dir", "");
  out.custom_location = f.value("custom_location", false);
  out.details = f;
  return out;
}

// Step 8: the main window stays hidden and blank, the user chooses in a native dialog.
void show_database_open_recovery(App& app, const OpenFailure& failure, StartupHandoff handoff) {
  set_database_open_blocked();
  if (auto main = app.shell.window("main")) {
    (void)main->hide();
    (void)main->load_url("about:blank");
  }
  const std::string locale = app::current_locale(app);
  const auto text = storage::database_error_dialog_text(
      failure.error, failure.workspace_dir, failure.custom_location,
      [&](std::string_view key) { return app::translate(app, locale, key); });
  const std::string quit = app::translate(app, locale, "native.database.quit");
  const std::string use_default = app::translate(app, locale, "native.database.useDefaultDirectory");

  shell::MessageDialog dialog;
  dialog.kind = shell::DialogKind::Error;
  dialog.title = text.title;
  dialog.message = text.body;
  if (failure.custom_location) {
    dialog.ok_label = use_default;
    dialog.cancel_label = quit;
  } else {
    dialog.ok_label = quit;
  }
  // The shell's message dialog answers OK or cancel; the answer goes to the recovery handler, which
  // journals it, closes the instance lock and restarts or ends the program.
  auto lock = std::make_shared<core::fs::UniqueFd>(std::move(handoff.instance_lock));
  const std::string operation_id = core::new_uuid_v4();
  const bool custom = failure.custom_location;
  const std::filesystem::path data_dir = handoff.data_dir;
  app.shell.show_message(dialog, [&app, lock, operation_id, custom, data_dir, use_default](bool confirmed) {
    database_recovery::DatabaseRecoveryAnswer answer;
    answer.answer = confirmed ? database_recovery::DialogAnswer::Ok : database_recovery::DialogAnswer::Cancel;
    answer.use_default_label = use_default;
    answer.custom_location = custom;
    answer.pointer_dir = data_dir;
    answer.operation_id = operation_id;
    answer.instance_lock.emplace(std::move(*lock));
    database_recovery::on_database_recovery_answer(std::move(answer), database_recovery::shell_effects(app));
  });
}

}  // namespace

std::string step_id(std::string_view operation) {
  std::string id;
  for (size_t i = 0; i < operation.size(); ++i) {
    const char c = operation[i];
    if (c == ':' && i + 1 < operation.size() && operation[i + 1] == ':') {
      id.push_back('.');
      ++i;
    } else {
      id.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return id;
}

core::Status setup_application(App& app, StartupHandoff handoff, const SetupOptions& options) {
  const Steps s{app, options};
  const Json data_dir = handoff.data_dir.string();

  s.begin(1, "runtime_journal");
  if (TRY(s.call("runtime_journal::initialize", Json{{"data_dir", data_dir}, {"launch_kind", "normal"}}))) {
    TRY(s.call("runtime_journal::install_panic_hook"));
    TRY(s.call("runtime_journal::record_launch_initialized", Json{{"launch_kind", "normal"}}));
  }

  s.begin(2, "quarrix_config_resolved");
  auto journal_resolution = [](const quarrix_config::ConfigResolution& r) {
    runtime_journal::record("quarrix_config", "resolved",
                            Json{{"source", r.source},
                                 {"revision", r.revision ? Json(*r.revision) : Json()},
                                 {"reason_code", r.reason_code},
                                 {"telemetry_enabled", r.telemetry_enabled}});
  };
  if (handoff.config_resolution) {
    // Recorded once the backend has answered (or its time is up), off the event loop.
    app.tasks.spawn([future = *handoff.config_resolution, journal_resolution] { journal_resolution(future.get()); });
  } else {
    journal_resolution({.revision = handoff.config_revision, .source = handoff.config_source,
                        .reason_code = handoff.config_reason_code, .telemetry_enabled = handoff.telemetry_enabled});
  }

  s.begin(3, "crash_scan");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       app.clock->wall_now().time_since_epoch()).count();
  auto scan = TRY(s.call("crash_metadata::scan_crash_reports", Json{{"lower_bound", 0}, {"now", now}}));

  s.begin(4, "diagnostic_sdk");
  TRY(s.call("diagnostic_bridge::start_sdk", Json{{"data_dir", data_dir}, {"scan", scan.value_or(Json())}}));

  s.begin(5, "model_storage_root");
  TRY(s.call("local_models::set_model_storage_root", Json{{"path", data_dir}}));

  s.begin(6, "locale");
  TRY(s.call("locale::initialize", Json{{"data_dir", data_dir}}));

  transcript_timing::install_workspace_hooks();
  s.begin(7, "workspace_location");
  auto resolved = TRY(s.call("workspace_database::resolve_startup_location",
                             Json{{"data_dir", data_dir}, {"bundle_id", core::paths::kBundleIdentifier}},
                             /*may_fail=*/true));
  if (resolved) {
    if (auto failure = open_failure_of(*resolved)) {
      s.begin(8, "database_open_recovery");
      show_database_open_recovery(app, *failure, std::move(handoff));
      return {};
    }
  }
  std::filesystem::path workspace_dir = handoff.data_dir;
  if (resolved)
    if (auto w = core::json::as_string(core::json::member(*resolved, "workspace_dir"))) workspace_dir = std::string(*w);

  s.begin(9, "titlebar");
  if (auto main = app.shell.window("main")) TRY(titlebar::install(app, *main));

  s.begin(10, "mcp_folder_mode");
  if (::chmod((handoff.data_dir / "mcp").c_str(), 0700) != 0) return core::fail(core::os_error_text(errno));

  s.begin(11, "mcp_socket");
  auto socket_base = options.socket_base ? options.socket_base : core::paths::runtime_dir();
  const auto socket = TRY(prepare_socket_path(handoff.data_dir, socket_base));
  auto mcp = std::make_shared<app::McpAccess>();
  mcp->socket_path = socket.string();
  mcp->instance_lock = std::move(handoff.instance_lock);
  app.state.manage(mcp);

  s.begin(12, "local_runtime_orphans");
  TRY(s.call("local_runtime_orphans::reap", Json{{"data_dir", data_dir}}));

  s.begin(13, "analytics");
  // While the snapshot still resolves off the event loop, the hand-off's switch is only its
  // placeholder "off": product analytics follows the built-in configuration's telemetry flag.
  bool analytics_policy = handoff.telemetry_enabled;
  if (handoff.config_resolution) {
    const auto& backend = native_texts::backend_client_config_check();
    analytics_policy = backend && backend->telemetry_enabled;
  }
  TRY(s.call("analytics::initialize", Json{{"data_dir", data_dir}, {"telemetry_enabled", analytics_policy}}));

  s.begin(14, "startup_window");
  TRY(s.call("startup_window::start"));

  s.begin(15, "local_model_data_root");
  TRY(s.call("local_models::set_data_root", Json{{"path", workspace_dir.string()}}));

  s.begin(16, "asset_scope");
  if (workspace_dir != handoff.data_dir)
    TRY(s.call("asset_scope::allow_directory", Json{{"path", (workspace_dir / "uploads").string()}, {"recursive", true}},
               /*may_fail=*/true));

  s.begin(17, "workspace_state");
  install_import_media_probe();
  install_import_diagnostics();
  if (auto opened = app.state.get<app::OpenedWorkspace>(); opened && opened->workspace) {
    workspace::router::manage_workspace(app, std::move(*opened->workspace));
    opened->workspace.reset();
    app.state.manage(std::make_shared<workspace_location::LocationPicker>());
    if (opened->status) app.state.manage(std::shared_ptr<workspace_location::LocationStatus>(std::move(opened->status)));
  } else {
    app.state.manage(std::make_shared<app::Workspace>(app::Workspace{workspace_dir}));
  }
  app.state.manage(std::make_shared<app::LocationPicker>());
  app.state.manage(std::make_shared<app::LocationStatus>(
      app::LocationStatus{resolved ? core::json::member(*resolved, "status") : Json()}));

  s.begin(18, "updates");
  TRY(s.call("updates::start", Json{{"data_dir", data_dir}}));

  s.begin(19, "ai_service");
  app.state.manage(std::make_shared<app::AiService>());
  (void)processing::install(app, pipeline::install_processing_service(app));

  s.begin(20, "translation");
  TRY(s.call("translation::start_at_launch"));
  app.state.manage(std::make_shared<app::MemoryService>());
  app.state.manage(std::make_shared<app::AskAiService>());

  s.begin(21, "recording_service");
  if (TRY(s.call("recording::create_service", Json::object(), /*may_fail=*/true))) {
    // Starting the watch waits on the capture library (a device query in a child process, about
    // half a second). Setup runs on the event loop, which the first paint needs, so the watch starts
    // on a worker; it only journals a failure, and later changes reach the page as events anyway.
    app.tasks.spawn([s] { (void)s.call("recording::watch_input_activity", Json{{"watching", true}}); });
  }

  s.begin(22, "recorder_service");
  TRY(s.call("external_recorder::RecorderService::start"));

  s.begin(23, "firmware_upgrade_recovery");
  TRY(s.call("firmware_upgrade::recover_at_startup", Json{{"data_dir", data_dir}}));

  s.begin(24, "app_menu");
  TRY(app_menu::build_app_menu(app));

  s.begin(25, "menu_listener");
  app.shell.set_menu_handler([&app](const std::string& id) { app_menu::handle_menu_event(app, id); });

  s.begin(26, "quit_handler");
  TRY(s.call("external_recorder::install_quit_handler", Json::object(), /*may_fail=*/true));

  s.begin(27, "tray");
  TRY(s.call("recording::install_tray", Json::object(), /*may_fail=*/true));

  s.begin(28, "trash_retention");
  TRY(s.call("trash::start_retention_sweep", Json{{"reason", "startup"}}));

  s.begin(29, "model_check");
  TRY(s.call("AiService::begin_model_check"));

  s.begin(30, "resource_health");
  TRY(s.call("resource_health::start"));

  s.begin(31, "done");
  return {};
}

}  // namespace app_setup
