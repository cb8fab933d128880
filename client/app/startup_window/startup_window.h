#pragma once
// When the hidden main window becomes visible.
//
// States: hidden (from creation) -> shown (the first successful show, by either path). The window
// is shown when the front end reports that it committed its first render (`voice_frontend_committed`
// from `main`) or, at the latest, 12 seconds after start(). Never while start-up is blocked (the
// database recovery dialog has taken over): that state makes "shown" unreachable.
//
// Both show paths run on the main thread, so the shown flag needs no lock; it is atomic because the
// fallback reads it on a runtime worker.
#include <chrono>
#include <functional>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"
#include "shell/shell.h"

namespace startup_window {

inline constexpr std::chrono::seconds kFallbackDelay{12};
inline constexpr std::string_view kOnlyMainText = "Only the main window can report startup readiness";
inline constexpr std::string_view kReasonCommitted = "frontend_committed";
inline constexpr std::string_view kReasonTimeout = "timeout";

// Sets the start instant (once) on app.clock and starts the fallback as a detached runtime task.
void start(app::App& app);
// The body of `voice_frontend_committed`.
core::Status frontend_committed(app::App& app, std::string_view window_label);
// Shows `window` unless it was shown or start-up is blocked (then a silent no-op). Main thread.
core::Status show_startup_window(shell::Window& window, std::string_view reason);
// Runs `task` once the main window has shown: right after the show, on the main thread, or at once
// when it already has. For start-up work the first frame does not need.
void after_first_show(std::function<void()> task);
void record_window_show(std::string_view reason, bool shown);
// Sleeps 12 s on app.clock, then shows `main` on the main thread if nothing showed it yet. Ends at
// once, showing nothing, when the task runtime shuts down first.
void startup_timeout_task(app::App& app);

// Journals "main_exit_observed" between two flushes bounded at 2 s each; answers the second flush.
using FlushWithin = std::function<bool(std::chrono::milliseconds)>;
bool record_exit_observed(const FlushWithin& flush_within);

bool window_shown();
void reset_for_tests();

}  // namespace startup_window
