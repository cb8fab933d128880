#pragma once
// The export command's workspace side: every format but PDF goes whole to the recording export;
// a failure answers its message, or the classification code the page asked for.
#include "app_runtime/app.h"
#include "workspace/exports/export_file.h"

namespace workspace {

inline constexpr std::string_view kExportStarted = "diagnostic_bridge::record_export_started";      // kind, format, memo_id
inline constexpr std::string_view kExportSucceeded = "diagnostic_bridge::record_export_succeeded";  // + operation_id
inline constexpr std::string_view kExportFailed = "diagnostic_bridge::record_export_failed";  // + message, states

// The answer text of a failed export: the message, or with the page's flags a classification code.
std::string classify_export_failure(const ExportOutcome& outcome, bool classify_write_failure,
                                    bool classify_destination_conflict);

// task::voice_export: null on success, the failure text as the command's rejection.
core::Result<app::Json> voice_export(app::App& app, const app::CallArgs& args);

void install_export_command(app::ServiceRegistry& registry);

}  // namespace workspace
