#pragma once
// The diagnostics export in the application: the SDK's start at set-up, and the page's two
// commands. The preview stages a ZIP and answers its token; the export moves exactly that ZIP to
// the destination the user chose. Both are refused while an update drains the program.
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace app {

struct App;

// Opens the application's diagnostic SDK with the crash scan's observation (null when none).
void start_diagnostic_sdk(App& app, const std::filesystem::path& data_dir, const core::json::Value& crash_scan);
core::Result<core::json::Value> diagnostics_preview(App& app, const core::json::Value& options);
core::Result<core::json::Value> diagnostics_export(App& app, const core::json::Value& options, const std::string& path);
// The diagnostics export counts the task events its writer dropped (a process-wide hook).
void install_diagnostics_hooks();

}  // namespace app
