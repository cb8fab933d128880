#pragma once
// The actions that show things on the desktop and never talk to the recorder: the recorder
// library folder, the recording the last download saved, and the diagnostics journal's folder
// (the one action a firmware upgrade leaves reachable).
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/pinned/desktop_open.h"
#include "external_recorder/preferences/library_folder.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::service {

inline constexpr const char* kDiagnosticsLocationText = "Local diagnostics location is unavailable";
inline constexpr const char* kCurrentSavedRecordingText = "Choose the current saved recording";
using preferences::kChooseLocalFolderText;
inline constexpr const char* kDestinationPickerTitle = "Save recorder downloads to";
inline constexpr const char* kFolderPickerUnavailableText = "The folder chooser is unavailable";

// The desktop's folder chooser with its title, waited for on the caller's thread (never the main
// one); nothing when the user closed it without a choice.
using FolderPicker = std::function<core::Result<std::optional<std::filesystem::path>>(std::string_view title)>;

// The journal status's `directory`, shown in the file manager.
core::Status show_diagnostics_folder(const core::json::Value& journal_status, const pinned::DesktopOpener& opener = {});
// The snapshot's saved job named by the body's `job_id`: opened, or shown in its folder.
core::Status open_saved_result(const core::json::Value& snapshot, const core::json::Value& body, bool reveal,
                               const pinned::DesktopOpener& opener = {});

// The recorder library folder the user picks, stored as the document's `preferences.destination`.
// The operation slot is held while the chooser is open, so no recorder work starts meanwhile; a
// cancelled chooser changes nothing.
core::Status select_destination(RecorderService& service, batches::ManagementDocument& document,
                                const FolderPicker& pick);

}  // namespace external_recorder::service
