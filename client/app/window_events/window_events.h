#pragma once
// The shell's handlers for all windows: close requests of the long-lived windows hide them,
// focusing the main window tells its page, and a crashed web-content process is reloaded at most
// twice per window within 60 seconds. Both do nothing while start-up is blocked on the database.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "shell/shell.h"

namespace window_events {

// "main", "recorder", "onboarding", "meeting-notice", "recording-popover"; anything else "other".
std::string_view window_key(std::string_view label);

void handle_window_event(app::App& app, shell::Window& window, shell::WindowEvent& event);
// The person started the program again (a second start hands over to this one), on the main thread:
// once the main window has been revealed, its page hears "vesperlyn:update-activated" and the
// window comes back, shown and focused; before that (a start-up dialog, say) whatever shows is
// brought forward.
void handle_reopen(app::App& app);

// Terminations handled since the resource-health sampler last read it.
uint64_t take_webview_termination_count();

// The reload-loop guard and the reload threads. One per process in the program; tests make their own
// with a manual clock and a synchronous thread starter.
class WebviewRecovery {
 public:
  // Starts `body` on a new thread named "ql-webview-reload" (detached); false when it cannot.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;
  static bool start_detached_thread(std::function<void()> body);

  explicit WebviewRecovery(const core::Clock& clock = core::real_clock(),
                           ThreadStarter starter = &WebviewRecovery::start_detached_thread)
      : clock_(clock), starter_(std::move(starter)) {}

  void handle_webview_process_terminated(app::App& app, shell::Window& window);

  static WebviewRecovery& process_wide();

 private:
  const core::Clock& clock_;
  ThreadStarter starter_;
  std::mutex mu_;
  std::map<std::string, std::deque<core::Clock::MonoTime>, std::less<>> history_;  // guarded by mu_
};

void handle_webview_process_terminated(app::App& app, shell::Window& window);

// Body of the reload thread: posts the reload to the main thread.
void reload_terminated_webview(app::App& app, const std::string& label, std::string_view key);
// On the main thread: asks the web view to reload and journals "reloading" or "reload_failed".
void reload_webview_on_main_thread(app::App& app, const std::string& label, std::string_view key);

}  // namespace window_events
