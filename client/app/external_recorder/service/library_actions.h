#pragma once
// The actions that show things on the desktop and never talk to the recorder: the recorder
// library folder, the recording the last download saved, and the diagnostics journal's folder
// (the one action a firmware upgrade leaves reachable).
#include <filesystem>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/pinned/desktop_open.h"

namespace external_recorder::service {

inline constexpr const char* kDiagnosticsLocationText = "Local diagnostics location is unavailable";
inline constexpr const char* kCurrentSavedRecordingText = "Choose the current saved recording";

// The journal status's `directory`, shown in the file manager.
core::Status show_diagnostics_folder(const core::json::Value& journal_status, const pinned::DesktopOpener& opener = {});
// The snapshot's saved job named by the body's `job_id`: opened, or shown in its folder.
core::Status open_saved_result(const core::json::Value& snapshot, const core::json::Value& body, bool reveal,
                               const pinned::DesktopOpener& opener = {});

}  // namespace external_recorder::service
