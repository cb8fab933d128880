/*
 * Brings the application up in a fixed order of numbered steps, from the journal and the workspace
 * database to the services, menus and background sweeps. Most steps call an operation from a
 * replaceable set through one runner, which journals an absent operation as skipped and either
 * returns a failure or journals it and goes on. The startup handoff supplies the data directory,
 * the telemetry switch and the instance lock, which passes either to the recovery dialog or to the
 * managed state. A database that could not be opened ends the sequence early with a native dialog.
 * Later steps build on what earlier ones put into the application's state, so their order matters.
 */
#include "app_setup/setup.h"

#include <chrono>
#include <optional>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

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
#include "processing_progress/error_class.h"
#include "startup_window/startup_window.h"
#include "storage/open_error.h"
#include "titlebar/titlebar.h"
#include "transcript_timing/workspace_hooks.h"
#include "workspace/router/register.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

namespace {

using app::App;
using app::Json;

void journal_skipped_step(std::string_view label) {
  runtime_journal::record("app", "skipped",
                          Json{{"step_id", step_id(label)}, {"outcome", "skipped"}, {"reason_code", "pending"}});
}

// What a step answered: its value (true for a step that answers none), or nothing when it was
// skipped or its failure was journaled.
template <class T>
using StepAnswer = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

// One step's operation, journaled under `label` (the name its operation has always had). An
// absent operation is journaled and skipped (nothing); a failure is returned when the step may
// fail and journaled otherwise. The journal keeps the step as a slug and the
// failure as its class, never the message text.
template <class T, class... P, class... A>
core::Result<StepAnswer<T>> run_setup_step(std::string_view label, const std::function<core::Result<T>(P...)>& op,
                                           bool may_fail, A&&... args) {
  if (!op) {
    journal_skipped_step(label);
    // An empty answer inside a successful Result: the caller's TRY goes on, while a test of the
    // answer itself is false. An absent operation therefore never ends set-up, even for a step
    // that may fail.
    return StepAnswer<T>();
  }
  auto r = op(std::forward<A>(args)...);
  if (r) {
    // A void operation has no value to pass on, so true stands for "it ran". Callers test whether
    // the optional holds something, not what it holds.
    if constexpr (std::is_void_v<T>) return StepAnswer<T>(true);
    else return StepAnswer<T>(std::move(*r));
  }
  if (may_fail) return std::unexpected(r.error());
  // Reached only for a step that may not fail. The error stops here as a journal record, and the
  // caller gets the same empty answer as for a skipped step.
  runtime_journal::record("app", "failed",
                          Json{{"step_id", step_id(label)},
                               {"outcome", "failed"},
                               {"error_class", processing_progress::classify_error(r.error().message)}});
  return StepAnswer<T>();
}

// Names for the may_fail argument of run_setup_step. With kStepGoesOn the runner returns no error,
// so a TRY around such a call does not leave the function.
constexpr bool kStepMayFail = true;
constexpr bool kStepGoesOn = false;

struct Steps {
  const SetupOptions& options;

  // Called before the work of a step, so after a failed set-up the last number reported is the
  // step that failed. The observer is optional.
  void begin(int n, std::string_view name) const {
    if (options.on_step) options.on_step(n, name);
  }
};

// The database-open failure as the workspace location resolution reports it.
struct OpenFailure {
  storage::DatabaseOpenError error;
  std::filesystem::path workspace_dir;
  // Chooses the form of the recovery dialog: two buttons when true, a single quit button when
  // false.
  bool custom_location = false;
  Json details;
};

// Reads the failure out of the resolved location, since a database that did not open arrives as a
// value and not as an error. Anything but an object under database_open_failure means there was no
// such failure.
std::optional<OpenFailure> open_failure_of(const Json& resolved) {
  const Json& f = core::json::member(resolved, "database_open_failure");
  if (!f.is_object()) return std::nullopt;
  OpenFailure out;
  // A missing kind, or one other than schema_too_new, is handled as a failed migration, so a new
  // kind still leads to the recovery dialog.
  const auto kind = core::json::as_string(core::json::member(f, "kind")).value_or("migration_failed");
  if (kind == "schema_too_new") {
    out.error = storage::DatabaseOpenError::schema_too_new(f.value("disk", 0));
    // When the answer names no supported version, the one schema_too_new filled in is kept.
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
  // Marks the database as blocked before any window or dialog is touched. The main window may be
  // absent, and failures to hide or blank it are ignored so that the dialog still appears.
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
  // The meaning of OK depends on this choice. With a custom location OK takes the default
  // directory and cancel quits; otherwise OK is itself the quit button. The callback therefore
  // passes custom_location along with the answer.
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
  // The callback can run after this function has returned, when failure and handoff are gone, so
  // it captures copies of what it needs. Only app is held by reference and must outlive the
  // dialog.
  const bool custom = failure.custom_location;
  const std::filesystem::path data_dir = handoff.data_dir;
  app.shell.show_message(dialog, [&app, lock, operation_id, custom, data_dir, use_default](bool confirmed) {
    database_recovery::DatabaseRecoveryAnswer answer;
    answer.answer = confirmed ? database_recovery::DialogAnswer::Ok : database_recovery::DialogAnswer::Cancel;
    answer.use_default_label = use_default;
    answer.custom_location = custom;
    answer.pointer_dir = data_dir;
    answer.operation_id = operation_id;
    // Moves the descriptor out of the shared holder, so the callback serves one answer. Until then
    // the holder keeps the instance lock open while the dialog is showing.
    answer.instance_lock.emplace(std::move(*lock));
    database_recovery::on_database_recovery_answer(std::move(answer), database_recovery::shell_effects(app));
  });
}

}  // namespace

// Makes the journal's slug from an operation's name: a double colon becomes one dot and ASCII
// capitals become small. For example, "AiService::begin_model_check" gives
// "aiservice.begin_model_check". A single colon and other characters stay as they are.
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

// Runs the steps on the calling thread's order of control and returns the first error that a step
// is allowed to report. Success also covers the case where the recovery dialog was put up in place
// of the remaining steps.
core::Status setup_application(App& app, StartupHandoff handoff, const SetupOptions& options) {
  const Steps s{options};
  // A supplied set replaces the built one as a whole: an operation left empty in it is journaled
  // as skipped, not filled from the built set.
  const SetupSteps ops = options.steps ? *options.steps : built_setup_steps(app);
  const std::filesystem::path data_dir = handoff.data_dir;
  const std::string launch_kind = "normal";

  s.begin(1, "runtime_journal");
  // The panic hook and the launch record need a running journal, so both are left out when its
  // initialization was skipped or failed.
  if (TRY(run_setup_step("runtime_journal::initialize", ops.initialize_journal, kStepGoesOn, data_dir, launch_kind))) {
    TRY(run_setup_step("runtime_journal::install_panic_hook", ops.install_panic_hook, kStepGoesOn));
    TRY(run_setup_step("runtime_journal::record_launch_initialized", ops.record_launch_initialized, kStepGoesOn,
                       launch_kind));
  }

  s.begin(2, "quarrix_config_resolved");
  runtime_journal::record("quarrix_config", "resolved",
                          Json{{"source", handoff.config_source},
                               {"revision", handoff.config_revision ? Json(*handoff.config_revision) : Json()},
                               {"reason_code", handoff.config_reason_code},
                               {"telemetry_enabled", handoff.telemetry_enabled}});

  // The crash scan and the diagnostic SDK's start only read and write files: the main window's
  // page loads meanwhile (see step 7).
  core::Status diagnostics_started;
  app.shell.run_beside_page_loads([&] {
    // The inner lambda gives TRY a function of its own to return from. Its status goes to the
    // outer variable, which is read right after the call, so the work has to be finished when
    // run_beside_page_loads returns.
    diagnostics_started = [&]() -> core::Status {
      s.begin(3, "crash_scan");
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           app.clock->wall_now().time_since_epoch()).count();
      // The scan covers the time from 0 to now, in whole seconds since the epoch by the
      // application's clock. If it gives nothing, the SDK step receives a null Json.
      auto scan = TRY(run_setup_step("crash_metadata::scan_crash_reports", ops.scan_crash_reports, kStepGoesOn,
                                     int64_t{0}, static_cast<int64_t>(now)));

      s.begin(4, "diagnostic_sdk");
      TRY(run_setup_step("diagnostic_bridge::start_sdk", ops.start_diagnostic_sdk, kStepGoesOn, data_dir,
                         scan.value_or(Json())));
      return {};
    }();
  });
  TRY(diagnostics_started);

  s.begin(5, "model_storage_root");
  TRY(run_setup_step("local_models::set_model_storage_root", ops.set_model_storage_root, kStepGoesOn, data_dir));

  s.begin(6, "locale");
  TRY(run_setup_step("locale::initialize", ops.initialize_locale, kStepGoesOn, data_dir));

  transcript_timing::install_workspace_hooks();
  s.begin(7, "workspace_location");
  // Opening the database (creating it, at a first start) mostly waits on the disk; the main
  // window's page loads meanwhile, and the program's own main-thread work waits for the answer.
  std::optional<core::Result<StepAnswer<Json>>> location;
  app.shell.run_beside_page_loads([&] {
    location = run_setup_step("workspace_database::resolve_startup_location", ops.resolve_startup_location,
                              kStepMayFail, data_dir, std::string(core::paths::kBundleIdentifier));
  });
  // An error of the step itself ends set-up here. An empty answer goes on with the data directory
  // as the workspace, and a value may still carry a database failure.
  auto resolved = TRY(std::move(*location));
  if (resolved) {
    if (auto failure = open_failure_of(*resolved)) {
      s.begin(8, "database_open_recovery");
      // The whole handoff, with the instance lock, moves into the dialog, so nothing after this
      // may read it. Returning success leaves the program running for the user's answer. Step 8 is
      // reported only on this path; a normal start goes from 7 to 9.
      show_database_open_recovery(app, *failure, std::move(handoff));
      return {};
    }
  }
  // The data directory is the fallback; a workspace_dir in the answer replaces it. Later steps use
  // this path for the workspace's own data and data_dir for the application's.
  std::filesystem::path workspace_dir = handoff.data_dir;
  if (resolved)
    if (auto w = core::json::as_string(core::json::member(*resolved, "workspace_dir"))) workspace_dir = std::string(*w);

  s.begin(9, "titlebar");
  if (auto main = app.shell.window("main")) TRY(titlebar::install(app, *main));

  s.begin(10, "mcp_folder_mode");
  // Limits the folder to its owner before the socket path in it is prepared. The folder must
  // already exist, as a failing chmod ends set-up with the system's error text.
  if (::chmod((handoff.data_dir / "mcp").c_str(), 0700) != 0) return core::fail(core::os_error_text(errno));

  s.begin(11, "mcp_socket");
  auto socket_base = options.socket_base ? options.socket_base : core::paths::runtime_dir();
  const auto socket = TRY(prepare_socket_path(handoff.data_dir, socket_base));
  auto mcp = std::make_shared<app::McpAccess>();
  mcp->socket_path = socket.string();
  // The lock now belongs to the managed state and lives as long as that does. The other fields of
  // handoff stay valid and are still read below.
  mcp->instance_lock = std::move(handoff.instance_lock);
  app.state.manage(mcp);
  // A setup that fails from here on closes the lock file: while the failure is still shown, a new
  // start is not turned away as a second instance.
  struct CloseLockUnlessDone {
    app::McpAccess& mcp;
    bool done = false;
    // Runs on every return after this point. The guard is declared after mcp, so it is destroyed
    // first and its reference is still valid.
    ~CloseLockUnlessDone() {
      if (!done) mcp.instance_lock.reset();
    }
  } lock_on_failure{*mcp};

  s.begin(12, "local_runtime_orphans");
  TRY(run_setup_step("local_runtime_orphans::reap", ops.reap_runtime_orphans, kStepGoesOn, data_dir));

  s.begin(13, "analytics");
  // Product analytics follows the resolved telemetry switch.
  const bool analytics_policy = handoff.telemetry_enabled;
  TRY(run_setup_step("analytics::initialize", ops.initialize_analytics, kStepGoesOn, data_dir, analytics_policy));

  s.begin(14, "startup_window");
  TRY(run_setup_step("startup_window::start", ops.start_startup_window, kStepGoesOn));

  s.begin(15, "local_model_data_root");
  TRY(run_setup_step("local_models::set_data_root", ops.set_model_data_root, kStepGoesOn, workspace_dir));

  s.begin(16, "asset_scope");
  // Extra access is asked for only when the workspace lies outside the data directory, and then
  // for its uploads folder. A refusal ends set-up.
  if (workspace_dir != handoff.data_dir)
    TRY(run_setup_step("asset_scope::allow_directory", ops.allow_asset_directory, kStepMayFail,
                       workspace_dir / "uploads", true));

  s.begin(17, "workspace_state");
  install_import_media_probe();
  install_import_diagnostics();
  // With an opened workspace, the service takes it over together with its location picker and
  // status. Otherwise just the directory is registered, with no service behind it.
  if (auto opened = app.state.get<app::OpenedWorkspace>(); opened && opened->workspace) {
    workspace::router::manage_workspace(app, std::move(*opened->workspace));
    // Clears the moved-from workspace, so that a later reader of this state does not take the
    // empty shell for an open one.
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
  TRY(run_setup_step("updates::start", ops.start_updates, kStepGoesOn, data_dir));

  // The result of the installation is discarded, so set-up goes on without the processing service
  // if it cannot be installed.
  s.begin(19, "ai_service");
  (void)processing::install(app, pipeline::install_processing_service(app));

  s.begin(20, "translation");
  TRY(run_setup_step("translation::start_at_launch", ops.start_translation, kStepGoesOn));
  app.state.manage(std::make_shared<app::MemoryService>());
  app.state.manage(std::make_shared<app::AskAiService>());

  s.begin(21, "recording_service");
  // A creation error ends set-up, while a skipped creation goes on without the service; input
  // activity is then not watched, as there is nothing to watch for.
  if (TRY(run_setup_step("recording::create_service", ops.create_recording_service, kStepMayFail)))
    (void)run_setup_step("recording::watch_input_activity", ops.watch_input_activity, kStepGoesOn, true);

  s.begin(22, "recorder_service");
  TRY(run_setup_step("external_recorder::RecorderService::start", ops.start_recorder_service, kStepGoesOn));

  s.begin(23, "firmware_upgrade_recovery");
  TRY(run_setup_step("firmware_upgrade::recover_at_startup", ops.recover_firmware_upgrade, kStepGoesOn, data_dir));

  s.begin(24, "app_menu");
  TRY(app_menu::build_app_menu(app));

  s.begin(25, "menu_listener");
  // The handler keeps a reference to app, which must outlive the shell's use of it.
  app.shell.set_menu_handler([&app](const std::string& id) { app_menu::handle_menu_event(app, id); });

  s.begin(26, "quit_handler");
  TRY(run_setup_step("external_recorder::install_quit_handler", ops.install_quit_handler, kStepMayFail));

  s.begin(27, "tray");
  TRY(run_setup_step("recording::install_tray", ops.install_tray, kStepMayFail));

  s.begin(28, "trash_retention");
  TRY(run_setup_step("trash::start_retention_sweep", ops.start_retention_sweep, kStepGoesOn));

  s.begin(29, "model_check");
  TRY(run_setup_step("AiService::begin_model_check", ops.begin_model_check, kStepGoesOn));

  s.begin(30, "resource_health");
  TRY(run_setup_step("resource_health::start", ops.start_resource_health, kStepGoesOn));

  s.begin(31, "done");
  // Must stay behind the last step that can return early: once it is set, the guard leaves the
  // instance lock held for the running program.
  lock_on_failure.done = true;
  return {};
}

}  // namespace app_setup
