#pragma once
// Main-window title bar handling and the registry of its observer registrations.
//
// On Linux the window manager draws the title bar and places its buttons, so there is nothing to
// reposition: install() registers no observer. The page still hears when a full-screen change of
// the main window has settled. The registry keeps whatever observers a platform layer registers
// and removes them at shutdown.
#include <functional>

#include "app_runtime/app.h"
#include "core/error.h"
#include "shell/shell.h"

namespace titlebar {

// An observer registration; calling it removes the observer.
using ObserverToken = std::function<void()>;

// Main thread only. The registry takes the token over.
void keep_observer(ObserverToken token);
// Removes every kept observer of this thread, in insertion order; the registry is empty afterwards
// (a second call does nothing).
void remove_observers();
size_t observer_count();

// Title-bar handling for the main window.
core::Status install(app::App& app, shell::Window& main_window);

inline constexpr const char* kFullscreenSettledScript = "window.dispatchEvent(new Event('vesperlyn:fullscreen-settled'))";
// The main window entered or left full screen: its page lays itself out again (failures ignored).
void fullscreen_settled(shell::Window& main_window);

}  // namespace titlebar
