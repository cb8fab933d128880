/*
 * Fills the table of operations that set-up runs with closures over the program's services.
 * Building the table starts nothing: an operation runs when its member is called. Closures that
 * need the application hold a reference to it, so it must outlive the table. Calls that report no
 * result are wrapped to answer success, so set-up sees an error only from the operations that
 * return or pass on a status or result of their own.
 */
#include "app_setup/setup_steps.h"

#include <memory>
#include <utility>

#include "app_context/context_services.h"
#include "app_runtime/analytics_services.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/diagnostics_commands.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/firmware_upgrade_services.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_service.h"
#include "app_setup/translation_install.h"
#include "app_setup/update_install.h"
#include "local_ai_models/storage.h"
#include "locale/locale.h"
#include "recording_windows/tray.h"
#include "runtime_journal/journal.h"
#include "startup_window/startup_window.h"

namespace app_setup {

namespace {

using app::Json;

}  // namespace

SetupSteps built_setup_steps(app::App& app) {
  SetupSteps s;
  s.initialize_journal = [](const SetupSteps::Path& data_dir, const std::string& kind) -> core::Result<bool> {
    return app::initialize_journal(data_dir, kind);
  };
  s.install_panic_hook = []() -> core::Status {
    runtime_journal::install_panic_hook();
    return {};
  };
  s.record_launch_initialized = [](const std::string& kind) -> core::Status {
    runtime_journal::record_launch_initialized(kind);
    return {};
  };
  s.scan_crash_reports = [&app](int64_t lower_bound, int64_t now) -> core::Result<Json> {
    return app::scan_crash_reports(app, lower_bound, now);
  };
  s.start_diagnostic_sdk = [&app](const SetupSteps::Path& data_dir, const Json& scan) -> core::Status {
    app::start_diagnostic_sdk(app, data_dir, scan);
    return {};
  };
  // An empty root counts as success and leaves the storage root as it was, so a caller with no
  // root to give can still run the step.
  s.set_model_storage_root = [](const SetupSteps::Path& root) -> core::Status {
    if (!root.empty()) local_ai_models::set_model_storage_root(root);
    return {};
  };
  s.initialize_locale = [&app](const SetupSteps::Path& data_dir) -> core::Status {
    // An empty folder falls back to the application's own data folder, so the locale is
    // initialized even when the caller has no path to pass.
    locale::initialize(data_dir.empty() ? app.data_dir : data_dir, app_context::locale_hooks(app));
    return {};
  };
  s.resolve_startup_location = [&app](const SetupSteps::Path& data_dir, const std::string& bundle_id) {
    return app::resolve_startup_workspace(app, data_dir, bundle_id);
  };
  s.reap_runtime_orphans = [&app](const SetupSteps::Path& data_dir) -> core::Status {
    app::reap_local_runtime_orphans(app, data_dir);
    return {};
  };
  s.initialize_analytics = [&app](const SetupSteps::Path& data_dir, bool telemetry_enabled) -> core::Status {
    app::initialize_analytics(app, data_dir, telemetry_enabled);
    return {};
  };
  s.start_startup_window = [&app]() -> core::Status {
    startup_window::start(app);
    return {};
  };
  s.set_model_data_root = [](const SetupSteps::Path& dir) -> core::Status {
    if (!dir.empty()) local_ai_models::set_data_root(dir);
    return {};
  };
  s.allow_asset_directory = [&app](const SetupSteps::Path& dir, bool recursive) {
    return app_context::allow_asset_directory(app, dir.string(), recursive);
  };
  s.start_updates = [&app](const SetupSteps::Path& data_dir) -> core::Status {
    // The unqualified name is the function of this namespace, not the member being assigned; the
    // recorder, firmware and quit handler steps below are written the same way.
    start_updates(app, data_dir);
    return {};
  };
  s.start_translation = [&app]() -> core::Status {
    resume_translations_at_launch(app);
    return {};
  };
  s.create_recording_service = [&app] {
    // The device-query children start once the main window has shown (see the hold).
    auto hold = std::make_shared<recording::DeviceQueryHold>();
    startup_window::after_first_show([hold] { hold->open(); });
    return recording::create_service(app, {.hold = hold});
  };
  s.watch_input_activity = [&app](bool watching) -> core::Status {
    // TRY returns the error to set-up; on success its value is dropped, since the step's status
    // carries none.
    TRY(recording::watch_input_activity(app, watching));
    return {};
  };
  s.start_recorder_service = [&app] { return start_recorder_service(app); };
  s.recover_firmware_upgrade = [&app](const SetupSteps::Path& data_dir) {
    return recover_firmware_upgrade_at_startup(app, data_dir.string());
  };
  s.install_quit_handler = [&app] { return install_recorder_quit_handler(app); };
  s.install_tray = [&app] { return recording::install_tray(app); };
  s.start_retention_sweep = [&app] { return app::start_retention_sweep(app); };
  // The processing service is installed at step 17: the check finds it when the step runs, and
  // answers that it is not running before.
  s.begin_model_check = [&app] { return processing::begin_model_check(app); };
  s.start_resource_health = [&app]() -> core::Status {
    app::start_resource_health(app);
    return {};
  };
  return s;
}

}  // namespace app_setup
