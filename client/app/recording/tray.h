#pragma once
// The recording session's bridges to the desktop: the microphone input-activity watch, the tray
// icon with its menu and the actions of its items, and the thin capture-library queries
// (screenshot, meeting applications, meeting-window diagnostics).
//
// The watch lock guards only the watch state; it is never held across a library call, a journal
// write or an emit.
#include <functional>
#include <string>
#include <vector>

#include "app_runtime/app.h"
#include "core/error.h"
#include "core/json.h"

namespace recording {

inline constexpr const char* kObservationUnavailable = "Meeting app observation is unavailable.";

core::Result<core::json::Value> watch_input_activity(app::App& app, bool on);
// The change callback handed to the capture library.
void on_input_activity_changed(const char* snapshot) noexcept;
// Who else sees every snapshot (the meeting notice); called outside the watch lock.
void set_input_activity_listener(std::function<void(const core::json::Value&)> listener);

// Menu item ids of the tray.
inline constexpr const char* kTrayOpen = "recording-open";
inline constexpr const char* kTrayPause = "recording-pause";
inline constexpr const char* kTrayStop = "recording-stop";
inline constexpr const char* kTrayDeviceStatus = "device-status";
inline constexpr const char* kTrayDisconnect = "device-disconnect";
inline constexpr const char* kTrayQuit = "recording-quit";
bool is_tray_item(const std::string& id);

// Translated labels in the order open, pause, stop, quit, recorder status, disconnect.
std::vector<std::string> tray_labels(app::App& app);
core::Status install_tray(app::App& app);
void refresh_tray_labels(app::App& app);
// The recorder command a tray item sends, given the recorder's status; "" for none.
std::string tray_command(const std::string& item_id, const std::string& recorder_status);
void handle_tray_menu_event(app::App& app, const std::string& item_id);

// Registers "recording::watch_input_activity" and "recording::install_tray".
void register_tray_services(app::App& app);

core::Status capture_screenshot(const std::string& png_path);
core::Result<std::vector<std::string>> available_meeting_apps();
core::json::Value meeting_diagnostics();

}  // namespace recording
