/*
 * Shows the main window once and runs the work that waited for it. The front end's report and the
 * timed fallback both end in show_startup_window, where the shown flag lets only the first
 * successful show through. A mutex-guarded state shared by the process holds that flag, the start
 * instant and the waiting tasks. Each attempt to show is journaled with the time since start().
 */
#include "startup_window/startup_window.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "app_setup/startup_flags.h"
#include "core/journal.h"

namespace startup_window {

namespace {

struct State {
  std::mutex mu;
  const core::Clock* clock = nullptr;             // guarded by mu
  std::optional<core::Clock::MonoTime> started;   // guarded by mu; set once
  std::atomic<bool> shown{false};
  std::vector<std::function<void()>> after_show;  // guarded by mu; taken by the first show
};

State& state() {
  static State s;
  return s;
}

// Null until start() has run. It takes the mutex, which is not recursive, so no caller may hold
// it.
core::json::Value elapsed_ms() {
  std::lock_guard lock(state().mu);
  if (!state().started || !state().clock) return nullptr;
  const auto d = state().clock->mono_now() - *state().started;
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

// A repeated call keeps the first instant but spawns another fallback. The task holds `app` by
// reference, so `app` must outlive it.
void start(app::App& app) {
  {
    std::lock_guard lock(state().mu);
    if (!state().started) {
      state().clock = app.clock;
      state().started = app.clock->mono_now();
    }
  }
  app.tasks.spawn([&app] { startup_timeout_task(app); });
}

core::Status frontend_committed(app::App& app, std::string_view window_label) {
  if (window_label != "main") return core::fail(std::string(kOnlyMainText));
  auto window = app.shell.window("main");
  // A missing main window counts as success and leaves no journal record.
  if (!window) return {};
  return show_startup_window(*window, kReasonCommitted);
}

// A failed show leaves the flag unset and the tasks queued, so the other path can still try.
core::Status show_startup_window(shell::Window& window, std::string_view reason) {
  if (state().shown.load() || app_setup::database_open_blocked()) return {};
  auto shown = window.show();
  std::vector<std::function<void()>> waiting;
  if (shown) {
    // Set before the queue is taken: a concurrent after_first_show either queues its task before
    // the swap or sees the flag and runs it itself. The other order could strand a task.
    state().shown.store(true);
    (void)window.focus();
    std::lock_guard lock(state().mu);
    waiting.swap(state().after_show);
  }
  record_window_show(reason, shown.has_value());
  // Runs without the mutex, so a task may call after_first_show itself.
  for (auto& task : waiting) task();
  if (!shown) return core::fail(shown.error().message);
  return {};
}

void after_first_show(std::function<void()> task) {
  {
    std::lock_guard lock(state().mu);
    if (!state().shown.load()) {
      state().after_show.push_back(std::move(task));
      return;
    }
  }
  task();
}

void record_window_show(std::string_view reason, bool shown) {
  runtime_journal::record("app", "startup_window_show",
                          core::json::Value{{"window", "main"},
                                            {"reason_code", std::string(reason)},
                                            {"outcome", shown ? "ok" : "failed"},
                                            {"elapsed_ms", elapsed_ms()}});
}

void startup_timeout_task(app::App& app) {
  // Cancelled when the runtime shuts down: a quit before the delay is out must not wait for it.
  if (!app.clock->sleep_for(kFallbackDelay, &app.tasks.stopping())) return;
  // Only spares a needless post; show_startup_window checks the flag again on the main thread.
  if (state().shown.load()) return;
  // The shell's post_main cannot fail, so the "could not reach the main thread" record of the
  // fallback never arises here.
  app.shell.post_main([&app] {
    if (auto window = app.shell.window("main")) (void)show_startup_window(*window, kReasonTimeout);
  });
}

bool record_exit_observed(const FlushWithin& flush_within) {
  constexpr std::chrono::milliseconds kBound{2000};
  // The record can carry only the first flush's result, as the second must follow it to cover the
  // record. If the first times out and the second completes, `flush_ok` is false and the function
  // returns true. With an empty `flush_within` the record is still made and the answer is false.
  const bool flush_ok = flush_within && flush_within(kBound);
  runtime_journal::record("app", "main_exit_observed",
                          core::json::Value{{"flush_ok", flush_ok},
                                            {"outcome", "exit_observed"},
                                            {"gap", "cleanup_completion_unknown"}});
  return flush_within && flush_within(kBound);
}

bool window_shown() { return state().shown.load(); }

void reset_for_tests() {
  std::lock_guard lock(state().mu);
  state().clock = nullptr;
  state().started.reset();
  state().shown.store(false);
  // Tasks still waiting are dropped without being run.
  state().after_show.clear();
}

}  // namespace startup_window
