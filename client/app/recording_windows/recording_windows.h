#pragma once
// The recording session's desktop windows: the tray icon and its menu, the quick-recording popover,
// the meeting notice and the microphone input-activity watch. Window work runs on the shell's main
// thread; the tray never waits for the recorder worker (its commands go out on threads of their
// own). It reaches the recorders only through the ports below and never owns a recorder.
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "recording_windows/tray.h"

namespace app {
struct App;
}

namespace recording {

// What the tray asks of the recorders. An empty member is an absent service: the tray then acts
// as it does without a recorder (no status, no command, no notification, no device line).
struct TrayPorts {
  // The built-in recorder's published phase ("idle", "recording", "paused", ...).
  std::function<std::string()> recorder_status;
  // Sends a command ("show", "pause", "resume", "stop") to the built-in recorder; may wait for it.
  std::function<core::Result<core::json::Value>(const std::string& command)> send_recorder_command;
  // Whether the user wants the "processing finished" notification.
  std::function<bool()> ready_notification;
  // Hands the tray's recorder line to the hardware recorder's service, which then shows its state
  // in it (main thread, at the tray's set-up).
  std::function<void()> attach_device_status;
  // Disconnects the hardware recorder, as the page's disconnect does; false when no recorder was
  // connected (or connecting), so there was nothing to disconnect.
  std::function<bool()> disconnect_recorder;
};

// The tray's ports for `app`; set once, before the event loop (a second call is ignored).
void set_tray_ports(app::App& app, TrayPorts ports);

}  // namespace recording
