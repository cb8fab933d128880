#pragma once
// The recorder's windows on the program's window shell: the popover, the meeting notice and the
// input-activity watch, answered without the recorder worker. Window work runs on the main thread
// while the caller waits.
#include <memory>

#include "input_activity/input_activity.h"
#include "recording/recorder_front.h"
#include "recording_windows/recording_windows.h"

namespace app {
struct App;
}

namespace recording {

// The window commands and the "recorder" window's hiding over `app`'s shell and managed state;
// "input-activity" switches the microphone watch through `watch`. `app` outlives every recorder
// handed the result.
std::shared_ptr<RecorderWindows> shell_recorder_windows(app::App& app, input_activity::Watch watch);

// The tray's ports over the program's recorders: the built-in recorder managed in `app.state` and
// the hardware recorder's service, each looked up at every call.
TrayPorts program_tray_ports(app::App& app);

}  // namespace recording
