#pragma once
// Hands the update service to the application: its set-up at start, the update routes of voice_api,
// the install route's port, the restart and hand-off commands, the exit questions, and the user's
// crash-report upload through the backend runtime.
#include "app_runtime/app.h"
#include "updates/update_service.h"

namespace app_setup {

void install_update_services(app::App& app);

// What the update service is given of the program at set-up: its running work, the main window's
// events, the backend's events endpoint and the version-access gate.
updates::UpdatePorts update_ports(app::App& app);

}  // namespace app_setup
