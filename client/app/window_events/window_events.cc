#include "window_events/window_events.h"

#include <array>
#include <thread>

#include "app_runtime/quit_services.h"
#include "app_setup/startup_flags.h"
#include "core/detached.h"
#include "core/journal.h"
#include "core/thread_names.h"
#include "external_recorder/diagnostics/journal.h"
#include "onboarding_window/onboarding_window.h"
#include "recording_windows/popover/popover.h"
#include "startup_window/startup_window.h"
#include "titlebar/titlebar.h"

namespace window_events {

namespace {

std::atomic<uint64_t> g_webview_termination_count{0};

bool hides_on_close(std::string_view label) {
  return label == "main" || label == "recorder" || label == "meeting-notice" || label == "recording-popover";
}

// The external recorder's diagnostics log; an absent log records nothing.
void append_recorder_diagnostics_event(std::string_view event) {
  external_recorder::diagnostics::append_event(event, app::Json::object());
}

void record_termination(std::string_view key, std::string_view outcome) {
  runtime_journal::record("app", "web_content_process_terminated",
                          app::Json{{"window", std::string(key)}, {"outcome", std::string(outcome)}});
}

}  // namespace

std::string_view window_key(std::string_view label) {
  static constexpr std::array<std::string_view, 5> kKnown{"main", "recorder", "onboarding", "meeting-notice",
                                                          "recording-popover"};
  for (auto k : kKnown)
    if (k == label) return k;
  return "other";
}

uint64_t take_webview_termination_count() { return g_webview_termination_count.exchange(0); }

void handle_window_event(app::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (app_setup::database_open_blocked()) return;
  const std::string label = window.label();
  switch (event.kind) {
    case shell::WindowEventKind::Focused:
      if (label == "main") (void)app.shell.emit_to("main", "vesperlyn:update-activated", nullptr);
      return;
    case shell::WindowEventKind::FullscreenChanged:
      if (label == "main") titlebar::fullscreen_settled(window);
      return;
    case shell::WindowEventKind::Unfocused:
      if (label == recording::popover::kWindowLabel) recording::popover::on_focus_lost(app, window);
      return;
    case shell::WindowEventKind::CloseRequested:
      if (onboarding_window::intercept_main_close_for_onboarding(app, window)) {
        event.prevent_close = true;
        return;
      }
      // Hidden, the main window is reached again from the tray; with no status area to show the tray
      // in, the person could never reach it again: closing it asks to quit instead.
      if (label == "main" && !app.shell.has_status_area()) {
        event.prevent_close = true;
        (void)app::handle_exit_request(app);
        return;
      }
      if (hides_on_close(label)) {
        append_recorder_diagnostics_event("window_hidden");
        runtime_journal::record("app", "window_hidden", app::Json{{"window", label}});
        event.prevent_close = true;
        (void)window.hide();
      }
      return;
    default:
      return;
  }
}

void handle_reopen(app::App& app) {
  auto main = app.shell.window("main");
  const bool reopen = startup_window::window_shown() && !app_setup::database_open_blocked() && main;
  if (reopen) {
    // Once revealed, a hidden main window comes back with the others.
    (void)app.shell.emit_to("main", "vesperlyn:update-activated", nullptr);
    (void)main->show();  // also leaves the minimised state
  }
  // Every showing window comes forward.
  app.shell.activate();
  // The activation's presenting runs later on the main loop; queued behind it, the main window
  // ends in front and with the focus.
  if (reopen) app.shell.post_main([main] { (void)main->focus(); });
}

bool WebviewRecovery::start_detached_thread(std::function<void()> body) {
  // Counted while it runs, so the program's end does not free what the reload reaches under it.
  return core::start_detached("ql-webview-reload", std::move(body)).has_value();
}

WebviewRecovery& WebviewRecovery::process_wide() {
  static WebviewRecovery recovery;
  return recovery;
}

void WebviewRecovery::handle_webview_process_terminated(app::App& app, shell::Window& window) {
  if (app_setup::database_open_blocked()) return;
  g_webview_termination_count.fetch_add(1);
  const std::string label = window.label();
  const std::string key(window_key(label));
  bool suppressed = false;
  {
    std::lock_guard lock(mu_);
    auto& queue = history_[key];
    const auto now = clock_.mono_now();
    // Drop reloads that are 60 s old or more (saturating difference, whole seconds).
    while (!queue.empty()) {
      const auto age = now > queue.front() ? now - queue.front() : core::Clock::MonoTime::duration::zero();
      if (std::chrono::duration_cast<std::chrono::seconds>(age).count() <= 59) break;
      queue.pop_front();
    }
    if (queue.size() >= 2) {
      suppressed = true;
    } else {
      queue.push_back(now);
    }
  }
  if (suppressed) return record_termination(key, "reload_suppressed");
  if (!starter_([&app, label, key] { reload_terminated_webview(app, label, key); }))
    record_termination(key, "reload_failed");
}

void handle_webview_process_terminated(app::App& app, shell::Window& window) {
  WebviewRecovery::process_wide().handle_webview_process_terminated(app, window);
}

void reload_webview_on_main_thread(app::App& app, const std::string& label, std::string_view key) {
  auto window = app.shell.window(label);
  const bool accepted = window && window->reload().has_value();
  record_termination(key, accepted ? "reloading" : "reload_failed");
}

void reload_terminated_webview(app::App& app, const std::string& label, std::string_view key) {
  // The shell's queue always takes the task; the thread does not wait for the reload.
  app.shell.post_main([&app, label, key = std::string(key)] { reload_webview_on_main_thread(app, label, key); });
}

}  // namespace window_events
