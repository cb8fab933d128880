#pragma once
// Hands the update service to the application: its set-up at start, the update routes of voice_api,
// the install route's port, the restart and hand-off commands, the exit questions, and the user's
// crash-report upload through the backend runtime.
#include "app_runtime/app.h"

namespace app_setup {

void install_update_services(app::App& app);

}  // namespace app_setup
