#pragma once
// The quit request service over the application: the coordinator's ports reach the recorder,
// recording and update services through QuitServices, the capture library's deferred quit, the
// locale and the shell. A service that is not in this build has nothing running: no transfer, no
// recorder to wind down, no recording to stop.
#include <cstdint>
#include <functional>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"
#include "external_recorder/quit_coordinator.h"

namespace app {

// What the quit path reaches in other services. Filled once before the event loop starts and only
// read afterwards; an empty member is a service that is absent (nothing running, nothing to stop).
struct QuitServices {
  // The recorder's quit coordination; answers the request's generation. Empty: the loop ends at once.
  std::function<uint64_t(std::string_view source)> request_app_quit;
  // The external recorder: a transfer the user may keep, and its diagnostics' wind-down.
  std::function<bool()> transfer_in_progress;
  std::function<core::Status()> begin_recorder_shutdown;
  // The recording: stops a running recording for the quit of `generation`.
  std::function<core::Result<Json>(uint64_t generation)> request_stop_for_quit;
  std::function<void()> clear_recorder_quit_flag;
  std::function<void()> show_recorder;
  std::function<void()> request_recorder_shutdown;
  std::function<void(int wait_ms)> shutdown_recorder;
  std::function<void(bool watching)> watch_input_activity;
  // Updates: whether an update lets the application exit (absent: yes), whether an exit request
  // belongs to an update restart that may interrupt running work (absent: no), and whether an
  // update installation runs as part of this quit (absent: no).
  std::function<bool()> allow_update_exit;
  std::function<bool()> exit_for_update_pending;
  std::function<bool()> install_runs_at_quit;
  // An accepted exit: the processing service's shutdown flag raised, its inference waiters woken.
  std::function<void()> raise_processing_shutdown;
  // The exit clean-up steps, in this order.
  std::function<void()> cancel_ask_ai_operations;
  std::function<void()> shutdown_ask_ai_runtimes;
  std::function<void()> recover_interrupted_extractions;
  std::function<void()> shutdown_ai_service;
};

// The application's quit services: created empty on first use and kept in app.state.
QuitServices& quit_services(App& app);

external_recorder::QuitPorts quit_ports(App& app);

// A request to end the event loop (the coordinator's allowed quit, the last window closed): true
// when the exit goes ahead. A start-up that failed exits at once; an allowed quit (or an exit for
// an update restart) asks the update service and records the outcome; anything else is held
// ("blocked_recorder_shutdown_pending") and handed to the quit coordination, whose allowed quit
// asks again.
bool handle_exit_request(App& app);

// The program's own request to exit with `code`: the exit request goes through
// handle_exit_request, and the loop ends with `code` when it lets the exit go ahead.
void exit_app(App& app, int code);

// The four exit clean-up steps, in order, each on its quit service; then the speech server's
// child is stopped.
void exit_cleanup_steps(App& app);
// Starts exit_cleanup_steps on a new unnamed thread that the exit path does not wait for (the
// application's end joins it); false when none started.
bool start_exit_cleanup(App& app);
// The exit path's clean-up: on its own thread when an update installation is part of this quit,
// else inline. Returns the stage word to journal. Called after the main loop has ended, it stops
// the input-activity watch on the calling thread instead of waiting for the ended loop.
const char* run_exit_cleanup(App& app);

// Fills QuitServices (its own coordination, and the other services' typed calls) and registers
// "external_recorder::request_app_quit" over it. Before the event loop starts.
void register_quit_services(App& app);

}  // namespace app
