#pragma once
// The setup hook: starts every long-lived service in a fixed order once the event loop is ready,
// registers the managed state commands reach, and installs the main window's chrome, the menu, the
// quit handler and the tray. When the workspace database cannot be opened it shows the recovery
// dialog instead, blocks window handling, and starts nothing after the locale.
//
// A step whose operation is absent (see SetupSteps) or answers its placeholder error is journaled
// (app "skipped", reason "pending") and setup goes on, so the window opens; a real error of a step
// that may fail ends setup with it, of any other step is journaled (app "failed").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "app_setup/setup_steps.h"
#include "core/error.h"
#include "core/fs.h"

namespace app_setup {

struct StartupHandoff {
  std::optional<uint64_t> config_revision;
  std::string config_source;
  std::filesystem::path data_dir;
  std::string config_reason_code;
  bool telemetry_enabled = false;
  core::fs::UniqueFd instance_lock;
};

struct SetupOptions {
  // Where the MCP socket folder goes; the per-user runtime directory when unset.
  std::optional<std::filesystem::path> socket_base;
  // Told the number and name of every step as it starts (tests, diagnostics).
  std::function<void(int step, std::string_view name)> on_step;
  // The steps' operations; `built_setup_steps(app)` when unset.
  std::optional<SetupSteps> steps;
};

core::Status setup_application(app::App& app, StartupHandoff handoff, const SetupOptions& options = {});

// The journal's `step_id` of a step's operation: "AiService::begin_model_check" becomes
// "aiservice.begin_model_check".
std::string step_id(std::string_view operation);

}  // namespace app_setup
