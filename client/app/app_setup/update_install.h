#pragma once
// Hands the update service to the application: its set-up at start, the update routes of voice_api,
// the install route's port, the restart and hand-off commands, the exit questions, and the user's
// crash-report upload through the backend runtime.
#include <filesystem>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "updates/updates.h"

namespace app_setup {

// Fills the update commands' handlers and the install route's port (before the event loop).
void install_update_services(app::App& app);

// Sets up the process-wide update service for this program: once, a second call changes nothing.
void start_updates(app::App& app, const std::filesystem::path& data_dir);

// The main window's update commands: only it shows the update and the restart prompt, so any
// other window is refused with "update_install_blocked". An accepted restart quits the program.
core::Result<app::Json> update_handoff_stop(std::string_view window);
core::Result<app::Json> update_restart_ack(app::App& app, std::string_view window, const std::string& request_id,
                                           const std::string& operation_id, bool approved);

// The user's request to send the crash reports waiting in the spool. The network and spool work
// runs on the blocking pool, so no command worker waits for the backend; `done` answers from there.
void upload_crash_reports(app::App& app, app::AnswerLater done);

// What the update service is given of the program at set-up: its running work, the main window's
// events, the backend's events and check endpoints and the version-access gate.
updates::UpdatePorts update_ports(app::App& app);

}  // namespace app_setup
