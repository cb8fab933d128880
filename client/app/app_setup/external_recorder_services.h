#pragma once
// The hardware recorder's state store and Bluetooth actions in the program: the recorder service
// with its "recorder-state" events to every window and its status refreshes on the main thread,
// managed as state of the shell, and the `voice_recorder` command's actions.
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace app {
struct App;
}  // namespace app

namespace app_setup {

// Starts the recorder service once: its controller, stored document and import batches are
// managed in `app.state`; a second call finds them and does nothing.
core::Status start_recorder_service(app::App& app);
// The tray's recorder line follows every newer publication of the recorder's state from now on;
// false without a running service.
bool attach_recorder_status_item(app::App& app);
// The recorder's own automatic-summary choice for a device; nothing when it has none.
std::optional<bool> recorder_device_auto_summarize(app::App& app, std::string_view device_id);
bool recorder_transfer_in_progress(app::App& app);
// The running recorder service's lock under which its operations begin; an empty lock without one.
std::unique_lock<std::mutex> lock_recorder_operation_start(app::App& app);
// The system's quit requests go to `app`'s quit coordinator (the first application wins).
core::Status install_recorder_quit_handler(app::App& app);
// Once the event loop has ended: the system's quit requests no longer reach `app`.
void release_recorder_quit_handler(app::App& app);
// The recorder's part of a quit, which the quit coordinator runs before it lets the quit go on.
core::Status begin_recorder_shutdown(app::App& app);
// The `voice_recorder` command's work: `action` with its `body`, journalled as the user's action.
// The tray's Disconnect: the page's disconnect without a reply; refused while a quit is decided.
// False when no recorder was connected or on its way to be, so the press had nothing to disconnect.
bool run_tray_disconnect(app::App& app);
core::Result<core::json::Value> run_recorder_command(app::App& app, std::string_view action,
                                                     const core::json::Value& body);

// Fills the `voice_recorder` command's handler; before the event loop.
void install_external_recorder_commands(app::App& app);
// The workspace's recorder import checks a publication's receipt and owns its partial audio
// through the recorder's files (process-wide hooks).
void install_recorder_import_hooks();

}  // namespace app_setup
