#pragma once
// The recorder's windows on the program's window shell: the popover, the meeting notice and the
// input-activity watch, answered without the recorder worker. Window work runs on the main thread
// while the caller waits.
#include <memory>

#include "recording/recorder_front.h"

namespace app {
struct App;
}

namespace recording {

// The window commands and the "recorder" window's hiding over `app`'s shell and managed state;
// `app` outlives every recorder handed the result.
std::shared_ptr<RecorderWindows> shell_recorder_windows(app::App& app);

}  // namespace recording
