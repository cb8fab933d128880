#pragma once
// The quit request service over the application: the coordinator's ports reach the recorder,
// recording and update services through the registry, the capture library's deferred quit, the
// locale and the shell. A service that is not in this build has nothing running: no transfer, no
// recorder to wind down, no recording to stop.
#include "app_runtime/app.h"
#include "external_recorder/quit_coordinator.h"

namespace app {

external_recorder::QuitPorts quit_ports(App& app);

// The four exit clean-up steps, in order, each on its registered service; then the speech server's
// child is stopped.
void exit_cleanup_steps(App& app);
// Starts exit_cleanup_steps on a new unnamed thread that the exit path does not wait for (the
// application's end joins it); false when none started.
bool start_exit_cleanup(App& app);
// The exit path's clean-up: on its own thread when an update installation is part of this quit,
// else inline. Returns the stage word to journal. Called after the main loop has ended, it stops
// the input-activity watch on the calling thread instead of waiting for the ended loop.
const char* run_exit_cleanup(App& app);

void register_quit_services(App& app);

}  // namespace app
