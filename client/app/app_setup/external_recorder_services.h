#pragma once
// The hardware recorder's state store and Bluetooth actions in the program: the recorder service
// with its "recorder-state" events to every window and its status refreshes on the main thread,
// managed as state of the shell, and the `voice_recorder` command's actions.
namespace app {
class ServiceRegistry;
}

namespace app_setup {

// Installed with every registry, so the start-up step and the command find them by name.
void install_external_recorder_services(app::ServiceRegistry& services);

}  // namespace app_setup
