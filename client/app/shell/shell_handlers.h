#pragma once
// The handler slots every Shell implementation keeps, with their setters written once. A shell
// derives from ShellHandlers instead of Shell and calls the installed handlers through the
// protected call_* functions (each does nothing while no handler is installed).
//
// Threading: no lock. Handlers are installed before run() and read on the main thread only, so a
// setter called once the loop is going must itself run on the main thread. A shell that needs a
// stricter rule keeps its own lock around these calls.
#include <functional>
#include <string>
#include <vector>

#include "shell/page_call.h"
#include "shell/shell.h"

namespace shell {

class ShellHandlers : public Shell {
 public:
  void set_command_handler(std::function<bool(CommandRequest)> handler) final;
  void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) final;
  void set_webview_terminated_handler(std::function<void(Window&)> handler) final;
  void set_menu_handler(std::function<void(const std::string&)> handler) final;
  void set_notification_action_handler(std::function<void(const std::string&, const std::string&)> handler) final;
  void set_page_bridge(PageBridgeSettings settings) final;

 protected:
  // Main thread only.
  const CommandHandler& command_handler() const { return command_handler_; }
  // One message from the page in `window`: a shell operation goes to the bridge, anything else to
  // the command handler.
  void dispatch_from_page(PageCall call, const std::shared_ptr<Window>& window, std::string_view page_url,
                          std::shared_ptr<PageEndpoint> page);
  void call_window_event_handler(Window& w, WindowEvent& event) const;
  void call_terminated_handler(Window& w) const;
  void call_menu_handler(const std::string& item_id) const;
  void call_notification_handler(const std::string& notification_id, const std::string& action_id) const;

  // The start of run(): opens the initial windows in order, then calls `on_ready`; the first
  // failure ends it with its error.
  Status open_initial_windows(const std::vector<WindowConfig>& initial_windows, const std::function<Status()>& on_ready);

  // Destroys the handlers now. A handler may own objects whose destructors call back into the
  // shell, so a shell's destructor calls this while its own members are still alive.
  void drop_handlers();

 private:
  CommandHandler command_handler_;
  PageBridgeSettings bridge_;
  std::function<void(Window&, WindowEvent&)> window_event_handler_;
  std::function<void(Window&)> terminated_handler_;
  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const std::string&, const std::string&)> notification_handler_;
};

}  // namespace shell
