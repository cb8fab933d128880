#pragma once
// Onboarding window mode: while the front end's setup flow is active, a close request of the main
// window goes to the front end as "onboarding-close-requested" instead of hiding the window.
//
// States: inactive (start; "deactivate"; "quit") <-> active ("activate"). Not persisted.
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"
#include "shell/shell.h"

namespace onboarding_window {

// Body of `voice_onboarding_window`: "activate", "deactivate" or "quit" (byte for byte); anything
// else is refused with "Unsupported setup action" and changes nothing.
core::Status apply_onboarding_window_action(app::App& app, std::string_view action);

// True when the close request of `window` was taken over (main window while onboarding shows):
// the caller then prevents the close and does nothing else.
bool intercept_main_close_for_onboarding(app::App& app, shell::Window& window);

bool onboarding_mode_active();
// Back to the start state (tests).
void reset_onboarding_mode_for_tests();

}  // namespace onboarding_window
