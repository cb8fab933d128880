#pragma once
// A shell without a display: deterministic, for tests and the evaluation modes.
//
// Windows are in-memory records. Everything the program asks of the desktop (events, menus, tray,
// notifications, clipboard, launch at login, shortcuts, dialogs, window operations, activation)
// lands in one event log that tests read. Dialogs answer from queued answers (cancel / no folder /
// no file when none is queued); clipboard writes fail while a scripted failure is queued. Tests
// inject commands with invoke() and shell operations with invoke_shell(), which follow the same
// origin and grant rules as a real page.
//
// Main thread: the thread that constructed the shell until run() starts, then the thread running
// run(). Tasks posted with post_main run there in posting order, either inside run() or through
// run_until_idle().
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/page_call.h"
#include "shell/shell.h"
#include "shell/shell_handlers.h"

namespace shell {

struct LogEntry {
  std::string kind;  // "emit", "channel", "menu", "tray", "tray_removed", "notify", "clipboard",
                     // "clipboard_failed", "autostart", "shortcut_registered", "shortcut_unregistered",
                     // "message_dialog", "folder_dialog", "save_dialog", "open_dialog", "window_created",
                     // "window_destroyed", "window_op", "default_icon", "activate"
  Json detail;
};

// The outcome of one injected command, once the handler answered.
struct CallOutcome {
  bool ok = false;
  Json value;  // the resolved value, or the rejection message (a string)
};

class HeadlessCall {
 public:
  std::optional<CallOutcome> outcome() const;
  // Channel messages the command sent to the page, in order.
  std::vector<Json> channel_messages(uint64_t channel_id) const;

 private:
  friend class HeadlessPage;
  mutable std::mutex mu_;
  std::optional<CallOutcome> outcome_;               // guarded by mu_
  std::multimap<uint64_t, Json> channel_messages_;  // guarded by mu_
};

class HeadlessShell final : public ShellHandlers {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  // --- Shell
  Result<int> run(std::vector<WindowConfig> initial_windows, std::function<Status()> on_ready) override;
  void quit(int exit_code = 0) override;
  void post_main(std::function<void()> task) override;
  bool on_main_thread() const override;

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;

  // The handler setters come from ShellHandlers.
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;

  Status emit(const std::string& event, const Json& payload) override;
  Status emit_to(const std::string& window_label, const std::string& event, const Json& payload) override;

  Status set_app_menu(const Menu& menu) override;
  Status set_tray(const TrayConfig& tray) override;
  Status remove_tray() override;
  // A desktop with a status area unless a test takes it away.
  bool has_status_area() const override { return status_area_.load(); }
  void set_status_area(bool shown) { status_area_.store(shown); }

  void show_message(const MessageDialog& dialog, std::function<void(bool)> done) override;
  void pick_folder(const FolderDialog& dialog,
                   std::function<void(std::optional<std::filesystem::path>)> done) override;
  void save_file_dialog(const SaveDialog& dialog,
                        std::function<void(std::optional<std::filesystem::path>)> done) override;
  void open_file_dialog(const OpenDialog& dialog,
                        std::function<void(std::vector<std::filesystem::path>)> done) override;
  Status set_default_window_icon(const WindowIcon& icon) override;
  std::optional<WindowIcon> default_window_icon() const override;

  Status clipboard_write_text(const std::string& text) override;
  Status notify(const Notification& notification) override;

  Result<bool> autostart_enabled() const override;
  Status set_autostart(bool enabled) override;

  Status register_shortcut(const std::string& accelerator, std::function<void(bool)> handler) override;
  Status unregister_shortcut(const std::string& accelerator) override;
  Status unregister_all_shortcuts() override;

  void activate() override;
  std::vector<MonitorInfo> monitors() const override;

  // --- Test controls (any thread unless said otherwise)
  // A command from the page in `window_label`; the call is dispatched on the main thread.
  std::shared_ptr<HeadlessCall> invoke(const std::string& window_label, const std::string& name,
                                       Json args = Json::object());
  // A shell operation from the page in `window_label` ("dialog", "save").
  std::shared_ptr<HeadlessCall> invoke_shell(const std::string& window_label, const std::string& module,
                                             const std::string& name, Json args = Json::object());
  // Runs queued main-thread tasks on the calling thread (which must be the main thread) until none
  // is left; returns how many ran.
  size_t run_until_idle();

  void queue_message_answer(bool confirmed);
  void queue_folder_answer(std::optional<std::filesystem::path> folder);
  void queue_save_answer(std::optional<std::filesystem::path> file);
  void queue_open_answer(std::vector<std::filesystem::path> files);
  // The next `count` clipboard writes fail with `message` (and leave the clipboard as it was).
  void fail_clipboard_writes(size_t count, std::string message = "clipboard is unavailable");
  // The user acting on the desktop; each is delivered on the main thread.
  void click_menu_item(const std::string& item_id);
  void click_notification_action(const std::string& notification_id, const std::string& action_id);
  // Error when no such shortcut is registered.
  Status press_shortcut(const std::string& accelerator, bool pressed);
  // The user closes the window: CloseRequested goes to the handler, then the window is destroyed
  // unless the handler prevented it.
  void request_close(const std::string& window_label);
  void set_window_focus(const std::string& window_label, bool focused);
  // The window manager put the window into full screen or took it out.
  void set_window_fullscreen(const std::string& window_label);
  void terminate_webview(const std::string& window_label);
  // The desktop's monitors, and the scale factor every window reports.
  void set_monitors(std::vector<MonitorInfo> monitors, double window_scale = 1);

  // What a window's print_to_pdf does: a test writes the file and answers, at once or later (on
  // the main thread). Without a handler windows cannot print.
  using PrintHandler = std::function<Status(const std::string& window_label, const PdfPrintSetup& setup,
                                            std::function<void(bool saved)> done)>;
  void set_print_handler(PrintHandler handler);

  // Serves `uri` ("app://localhost/index.html") through the registered scheme handler.
  Result<SchemeResponse> fetch(const std::string& uri) const;

  std::vector<LogEntry> log() const;
  std::vector<LogEntry> log(std::string_view kind) const;
  std::optional<std::string> clipboard_text() const;
  // Scripts run in a window's page through Window::eval, and its title; nothing for no window.
  std::optional<std::vector<std::string>> eval_log(std::string_view window_label) const;
  std::optional<std::string> window_title(std::string_view window_label) const;

 private:
  class HeadlessWindow;
  friend class HeadlessWindow;

  void record(std::string kind, Json detail);
  std::shared_ptr<HeadlessCall> inject(const std::string& window_label, PageCall call);
  std::shared_ptr<HeadlessWindow> find(std::string_view label) const;
  void destroy_window(const std::shared_ptr<HeadlessWindow>& w);
  void deliver_window_event(const std::shared_ptr<HeadlessWindow>& w, WindowEvent& event);
  bool pop_task(std::function<void()>& task, bool wait);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;                        // guarded by mu_
  std::thread::id main_thread_;                                    // guarded by mu_
  bool running_ = false;                                           // guarded by mu_
  std::optional<int> quit_code_;                                   // guarded by mu_
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;           // guarded by mu_
  PrintHandler print_handler_;                                     // guarded by mu_
  std::vector<LogEntry> log_;                                      // guarded by mu_
  std::deque<bool> message_answers_;                               // guarded by mu_
  std::deque<std::optional<std::filesystem::path>> folder_answers_;  // guarded by mu_
  std::deque<std::optional<std::filesystem::path>> save_answers_;    // guarded by mu_
  std::deque<std::vector<std::filesystem::path>> open_answers_;      // guarded by mu_
  std::optional<std::string> clipboard_;                           // guarded by mu_
  size_t clipboard_failures_ = 0;                                  // guarded by mu_
  std::string clipboard_failure_text_;                             // guarded by mu_
  std::optional<WindowIcon> default_icon_;                         // guarded by mu_
  bool autostart_ = false;                                         // guarded by mu_
  std::map<std::string, std::function<void(bool)>> shortcuts_;     // canonical accelerator; mu_
  std::map<std::string, SchemeHandler> schemes_;                   // guarded by mu_
  bool tray_ = false;                                              // guarded by mu_
  std::vector<MonitorInfo> monitors_;                              // guarded by mu_
  std::atomic<double> window_scale_{1};
  std::atomic<bool> status_area_{true};
  uint64_t next_call_id_ = 0;                                      // main thread
};

}  // namespace shell
