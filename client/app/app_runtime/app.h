#pragma once
// The application handle: what every command, handler and setup step reaches the program through.
// One per process in the program (tests make their own over a HeadlessShell).
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/call_args.h"
#include "app_runtime/task_runtime.h"
#include "core/clock.h"
#include "shell/managed_state.h"
#include "shell/shell.h"

namespace app {

inline constexpr const char* kAppVersion = "0.2.1";
inline constexpr const char* kAppName = "Vesperlyn";

// What the entry does once the event loop has ended.
enum class AfterLoop { Exit, Restart };

struct App {
  App(shell::Shell& s, std::filesystem::path data) : shell(s), data_dir(std::move(data)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // As the entry ends: the tasks stop first, while every managed object they reach stands; then
  // the managed objects go, newest first, while the shell is still whole, since the recorder's
  // host joins a worker that may still be inside a recovery that looks up other objects and calls
  // their ports.
  ~App() {
    tasks.shutdown();
    state.clear();
  }

  shell::Shell& shell;
  std::filesystem::path data_dir;
  shell::ManagedState state;
  TaskRuntime tasks;
  const core::Clock* clock = &core::real_clock();
  std::atomic<AfterLoop> after_loop{AfterLoop::Exit};
  // The window-event listener the entry installed, for menu entries that act like a close button.
  std::function<void(shell::Window&, shell::WindowEvent&)> window_event_handler;
};

}  // namespace app
