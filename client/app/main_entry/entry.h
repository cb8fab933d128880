#pragma once
// The program entry: worker modes first (before any context, folder or lock), then the generated
// context on an 8 MiB-stack thread, the evaluation modes, the data directory, the single-instance
// lock with hand-over to a running instance, the backend runtime, the shell and its event loop.
//
// Exit statuses: 0 normal end, hand-over, or update installing; 1 lock failure, failed evaluation
// or start-up failure (also no display); 2 wrong evaluation command line; 101 context panic; 124
// audio-device query timeout. A failure that stops the desktop start-up is also shown in a native
// error dialog (see startup_failure.h) when a display can be had.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_runtime/app.h"
#include "app_setup/setup_steps.h"
#include "core/clock.h"
#include "core/error.h"
#include "quarrix_config/resolve.h"
#include "runtime_config.h"
#include "shell/shell.h"

namespace main_entry {

// The parts of the entry that other subsystems provide; the defaults are the program's own, tests
// replace them.
struct WorkerModes {
  std::function<bool(const std::vector<std::string>& args)> run_speaker_worker;
  // The exit code of a run that ended by itself; a failure is printed after the mode's prefix.
  std::function<core::Result<int>(const std::vector<std::string>& args)> run_evaluation;
  std::function<core::Result<bool>(const std::filesystem::path& data_dir)> update_install_in_progress;
  // true when persisted
  std::function<bool(const std::filesystem::path& data_dir, std::string_view event, const core::json::Value&)>
      record_startup_attempt;
  WorkerModes();
};

struct EntryOptions {
  // Nothing when no display can be had: the entry then says so and ends with status 1. Shared, so a
  // test can read its headless shell's log after the entry returned.
  std::function<std::shared_ptr<shell::Shell>()> make_shell;
  WorkerModes workers;
  const core::Clock* clock = &core::real_clock();
  // Runs on the app before the event loop (tests and benchmarks replace services here).
  std::function<void(app::App&)> configure;
  std::optional<std::filesystem::path> socket_base;
  // The signed configuration's request for this build's runtime configuration
  // (quarrix_config::startup_resolve_config). Empty in the entry's own tests, which would otherwise
  // write the runtime data folder of the user running them: no backend is asked, no runtime installed.
  std::function<quarrix_config::ResolveConfig(const calbrest_desktop_runtime::RuntimeConfig&)> snapshot_request;
  // Starts catching the termination signals (the program's own shell); empty in tests that drive
  // the entry with a shell of their own.
  std::function<void()> watch_quit_signals;
  // For the worker and evaluation modes, which do not watch them: a termination signal ends the
  // process again, one already caught included. Empty: nothing to give back.
  std::function<void()> release_quit_signals;
  // Runs once the first windows have been made, before set-up: what starts beside set-up and the
  // web views' own start, such as loading a library set-up needs later.
  std::function<void()> windows_made;
  // The set-up steps' operations for the app; app_setup::built_setup_steps when empty. The entry's
  // tests leave out the steps their case does not reach.
  std::function<app_setup::SetupSteps(app::App&)> setup_steps;
};

inline constexpr const char* kNeedsDisplayText =
    "vesperlyn_app needs a graphical display: start it in a desktop session (DISPLAY or WAYLAND_DISPLAY).";

int run_main(const std::vector<std::string>& args, EntryOptions options);

}  // namespace main_entry
