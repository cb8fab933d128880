#pragma once
// The recording session's bridges to the desktop: the microphone input-activity watch, the tray
// icon with its menu and the actions of its items, and the thin capture-library queries
// (screenshot, meeting applications, meeting-window diagnostics).
//
// The watch lock guards only the watch state; it is never held across a library call, a journal
// write or an emit.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_runtime/app.h"
#include "core/error.h"
#include "core/json.h"
#include "recording_windows/popover/popover.h"

namespace recording {

inline constexpr const char* kObservationUnavailable = "Meeting app observation is unavailable.";

core::Result<core::json::Value> watch_input_activity(app::App& app, bool on);
// The change callback handed to the capture library.
void on_input_activity_changed(const char* snapshot) noexcept;
// Who else sees every snapshot (the meeting notice), with the application that watches; called
// outside the watch lock. The tray set-up installs the meeting notice here.
using InputActivityListener = std::function<void(app::App&, const core::json::Value&)>;
void set_input_activity_listener(InputActivityListener listener);

// The recording clock of the status item: minutes and seconds up to 59:59 ("05:07"), then hours
// ("1:02:03"); negative and non-numbers count as 0.
std::string status_clock(double seconds);
struct StatusItemText {
  std::string tooltip;
  std::string label;  // beside the icon
  std::string title;  // the tooltip without the clock: how a panel names the item
};
// `text` gives the current locale's text of a native key.
StatusItemText status_item_text(std::string_view phase, double seconds,
                                const std::function<std::string(std::string_view key)>& text);
// Renders the "recording" status item from the published state (main thread).
void update_status_item(app::App& app);

// Menu item ids of the tray.
inline constexpr const char* kTrayOpen = "recording-open";
inline constexpr const char* kTrayPause = "recording-pause";
inline constexpr const char* kTrayStop = "recording-stop";
inline constexpr const char* kTrayDeviceStatus = "device-status";
inline constexpr const char* kTrayDisconnect = "device-disconnect";
inline constexpr const char* kTrayQuit = "recording-quit";
// The indicator reports no click on the icon itself: the menu's first item stands for the left click.
inline constexpr const char* kTrayQuickRecording = "recording-quick";
bool is_tray_item(const std::string& id);

// Translated labels in the order open, pause, stop, quit, recorder status, disconnect.
std::vector<std::string> tray_labels(app::App& app);
// Creates the popover and meeting-notice windows, then the tray; the first error stops it.
core::Status install_tray(app::App& app);
void refresh_tray_labels(app::App& app);
// The recorder's line of the menu, "<name>: <phase>" in the current locale (`phase_key` is a
// native text key; no name reads as the generic recorder). Main thread; the tray set-up
// hands this to the recorder service, which calls it with every newer state.
void show_device_status(app::App& app, std::optional<std::string> device_name, std::string phase_key);
// The recorder command a tray item sends, given the recorder's status; "" for none.
std::string tray_command(const std::string& item_id, const std::string& recorder_status);
void handle_tray_menu_event(app::App& app, const std::string& item_id);

// A click on the tray icon and where the icon was.
struct TrayIconEvent {
  enum class Button { Left, Right, Middle } button = Button::Left;
  bool released = true;  // false: the button went down
  popover::IconRect icon;
};
// A left-button release toggles the quick-recording popover; a failure is said on standard error.
void handle_tray_icon_event(app::App& app, const TrayIconEvent& event);


// Local processing of a recording ended (notes: true, transcript: false). False when nothing was
// handed to the desktop (the notification is off, or the recorder's snapshot cannot be read);
// otherwise true with what handing it over gave.
std::pair<bool, core::Status> notify_processing_finished(app::App& app, bool notes);
// The "Recording saved" notification, shown on the main thread without waiting; a failure is ignored.
void notify_recording_saved(app::App& app);
// Hides the popover, activates the program, brings "main" forward and tells it "recording-open";
// every failure is ignored.
void show_main_window(app::App& app, const core::json::Value& payload);
// Hides the "recorder" window when it exists, on the main thread without waiting.
core::Status hide_recorder_window(app::App& app);


core::Result<std::vector<std::string>> available_meeting_apps();
core::json::Value meeting_diagnostics();

}  // namespace recording
