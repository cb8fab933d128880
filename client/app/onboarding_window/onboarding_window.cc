/*
 * Keeps one process-wide flag for setup mode and uses it to decide whether a close request of the
 * main window goes to the front end. An accepted action moves the flag and is then journalled; an
 * unknown one returns before either. The close hook only reads the flag, so the mode outlasts a
 * close request until an action ends it.
 */
#include "onboarding_window/onboarding_window.h"

#include <atomic>

#include "app_runtime/native_text.h"
#include "core/journal.h"

namespace onboarding_window {

namespace {
std::atomic<bool> g_onboarding_mode_active{false};
}  // namespace

bool onboarding_mode_active() { return g_onboarding_mode_active.load(std::memory_order_acquire); }
void reset_onboarding_mode_for_tests() { g_onboarding_mode_active.store(false); }

core::Status apply_onboarding_window_action(app::App& app, std::string_view action) {
  if (action == "activate") {
    g_onboarding_mode_active.store(true);
  } else if (action == "deactivate") {
    g_onboarding_mode_active.store(false);
  } else if (action == "quit") {
    // Cleared first, so a close request arriving during the quit is handled normally.
    g_onboarding_mode_active.store(false);
    app::request_app_quit(app, app::QuitSource::Onboarding);
  } else {
    return core::fail("Unsupported setup action");
  }
  runtime_journal::record("onboarding", "window_state", app::Json{{"stage", std::string(action)}});
  return {};
}

bool intercept_main_close_for_onboarding(app::App& app, shell::Window& window) {
  // Other windows close as usual, even during setup.
  if (window.label() != "main") return false;
  if (!onboarding_mode_active()) return false;
  (void)app.shell.emit("onboarding-close-requested", nullptr);
  runtime_journal::record("onboarding", "close_requested", app::Json{{"stage", "window"}});
  return true;
}

}  // namespace onboarding_window
