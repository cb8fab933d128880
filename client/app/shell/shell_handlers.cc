/*
 * Keeps the program's callbacks in one slot each and forwards window, menu, notification and page
 * activity to them. Installing a callback replaces the previous one, and an empty slot makes the
 * forwarding call a no-op. Page messages split on whether they name a module, while start-up and
 * teardown helpers frame the loop's life.
 */
#include "shell/shell_handlers.h"

#include "shell/page_bridge.h"

namespace shell {

void ShellHandlers::set_command_handler(std::function<bool(CommandRequest)> handler) {
  command_handler_ = std::move(handler);
}
void ShellHandlers::set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) {
  window_event_handler_ = std::move(handler);
}
void ShellHandlers::set_webview_terminated_handler(std::function<void(Window&)> handler) {
  terminated_handler_ = std::move(handler);
}
void ShellHandlers::set_menu_handler(std::function<void(const std::string&)> handler) {
  menu_handler_ = std::move(handler);
}
void ShellHandlers::set_notification_action_handler(
    std::function<void(const std::string&, const std::string&)> handler) {
  notification_handler_ = std::move(handler);
}

void ShellHandlers::set_page_bridge(PageBridgeSettings settings) { bridge_ = std::move(settings); }

void ShellHandlers::dispatch_from_page(PageCall call, const std::shared_ptr<Window>& window,
                                       std::string_view page_url, std::shared_ptr<PageEndpoint> page) {
  // A message with a module, such as "dialog" with name "save", goes with the bridge settings,
  // whose guard decides on it.
  if (!call.module.empty()) return dispatch_shell_call(*this, bridge_, std::move(call), window, page_url, std::move(page));
  // A null window becomes an empty label, the value CommandRequest defines for a webview that is
  // not a window.
  dispatch_page_call(std::move(call), window ? window->label() : std::string(), page_url, command_handler_,
                     std::move(page));
}

void ShellHandlers::call_window_event_handler(Window& w, WindowEvent& event) const {
  if (window_event_handler_) window_event_handler_(w, event);
}
void ShellHandlers::call_terminated_handler(Window& w) const {
  if (terminated_handler_) terminated_handler_(w);
}
void ShellHandlers::call_menu_handler(const std::string& item_id) const {
  if (menu_handler_) menu_handler_(item_id);
}
void ShellHandlers::call_notification_handler(const std::string& notification_id,
                                              const std::string& action_id) const {
  if (notification_handler_) notification_handler_(notification_id, action_id);
}

Status ShellHandlers::open_initial_windows(const std::vector<WindowConfig>& initial_windows,
                                           const std::function<Status()>& on_ready) {
  for (const auto& config : initial_windows) {
    auto w = create_window(config);
    // If the second of three windows fails, the third is not tried and on_ready does not run;
    // nothing here closes the first.
    if (!w) return std::unexpected(w.error());
  }
  if (on_ready) return on_ready();
  return {};
}

void ShellHandlers::drop_handlers() {
  // Reverse order of declaration, as member destruction would run.
  notification_handler_ = nullptr;
  menu_handler_ = nullptr;
  terminated_handler_ = nullptr;
  window_event_handler_ = nullptr;
  command_handler_ = nullptr;
  // Resetting the settings also destroys the guard, which can own captured objects just as the
  // handlers can.
  bridge_ = {};
}

}  // namespace shell
