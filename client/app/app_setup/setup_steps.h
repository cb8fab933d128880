#pragma once
// The operations the set-up sequence runs, one member per step, filled once before set-up starts
// and only read afterwards. An empty member is a subsystem this build leaves out: set-up journals
// the step as skipped (reason "pending") and goes on, as it does for an operation that answers its
// placeholder error. `built_setup_steps` fills every member; tests fill their own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace app {
struct App;
}

namespace app_setup {

struct SetupSteps {
  using Path = std::filesystem::path;
  using Json = core::json::Value;

  // Step 1: the journal; true once it is open (the next two run only then).
  std::function<core::Result<bool>(const Path& data_dir, const std::string& launch_kind)> initialize_journal;
  std::function<core::Status()> install_panic_hook;
  std::function<core::Status(const std::string& launch_kind)> record_launch_initialized;
  // Step 3: the operating system's crash reports between the two times (seconds).
  std::function<core::Result<Json>(int64_t lower_bound, int64_t now)> scan_crash_reports;
  // Step 4: the diagnostic SDK with the scan's observation (null when the scan answered none).
  std::function<core::Status(const Path& data_dir, const Json& crash_scan)> start_diagnostic_sdk;
  std::function<core::Status(const Path& root)> set_model_storage_root;
  std::function<core::Status(const Path& data_dir)> initialize_locale;
  // Step 7: {workspace_dir, status} or {database_open_failure}; its error ends set-up.
  std::function<core::Result<Json>(const Path& data_dir, const std::string& bundle_id)> resolve_startup_location;
  std::function<core::Status(const Path& data_dir)> reap_runtime_orphans;
  std::function<core::Status(const Path& data_dir, bool telemetry_enabled)> initialize_analytics;
  std::function<core::Status()> start_startup_window;
  std::function<core::Status(const Path& workspace_dir)> set_model_data_root;
  // Step 16: a custom workspace's uploads folder in the page's asset scope; its error ends set-up.
  std::function<core::Status(const Path& dir, bool recursive)> allow_asset_directory;
  std::function<core::Status(const Path& data_dir)> start_updates;
  std::function<core::Status()> start_translation;
  // Step 21: the recording service; its error ends set-up. The input-activity watch starts (on a
  // worker) only once the service exists.
  std::function<core::Status()> create_recording_service;
  std::function<core::Status(bool watching)> watch_input_activity;
  std::function<core::Status()> start_recorder_service;
  std::function<core::Status(const Path& data_dir)> recover_firmware_upgrade;
  // Steps 26 and 27: their errors end set-up.
  std::function<core::Status()> install_quit_handler;
  std::function<core::Status()> install_tray;
  std::function<core::Status()> start_retention_sweep;
  std::function<core::Status()> begin_model_check;
  std::function<core::Status()> start_resource_health;
};

// The steps of this build over `app`, which outlives them.
SetupSteps built_setup_steps(app::App& app);

}  // namespace app_setup
