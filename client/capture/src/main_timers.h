#pragma once
#include "input_activity.h"

namespace capture {

// Timers and posts on GLib's default main context (the program's main loop).
MainTimers& main_loop_timers();

}  // namespace capture
