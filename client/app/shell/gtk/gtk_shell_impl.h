#pragma once
// GtkShell internals, shared by the files of shell/gtk/. Everything that touches GTK runs on the
// main thread (the thread that created the shell); calls from other threads hop there through
// call_main (waits for the answer) or post_main (does not).
//
// Lock order: GtkShell::mu_ before GtkWin::mu_; MainQueue's lock is never held while either is taken.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/accelerator.h"
#include "shell/gtk/main_queue.h"
#include "shell/page_call.h"
#include "shell/shell.h"
#include "shell/shell_handlers.h"

typedef struct _AppIndicator AppIndicator;

namespace shell {

// An X11 system tray (the tray icon's fallback host) runs on the default display.
bool x11_system_tray_running();
// Whether the web views draw their pages dark, decided as they decide it: the application's dark
// preference, or a theme named dark (GTK_THEME first, then the theme setting), even one GTK cannot
// find and replaces by its light default.
bool dark_appearance(GtkSettings* settings);

class GtkShell;

class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkShell* shell, const WindowConfig& config);
  ~GtkWin() override = default;

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  Status request_close() override;
  Result<bool> is_visible() const override;
  Result<WindowState> state() const override;
  Status minimize() override;
  Status toggle_maximize() override;
  Status toggle_fullscreen() override;
  Status start_dragging() override;
  Status set_theme(const std::optional<std::string>& theme) override;
  Status set_title(const std::string& title) override;
  Status load_url(const std::string& url) override;
  Status reload() override;
  std::string current_url() const override;
  Status eval(const std::string& script) override;
  Result<void*> native_handle() const override;
  Status print_to_pdf(const PdfPrintSetup& setup, std::function<void(bool saved)> done) override;
  Status set_size(int width, int height) override;
  Status set_position(int x, int y) override;

  // Main thread only.
  // `defer_load` keeps the page, and the web view that would load it, away until
  // start_deferred_load() or the window shows.
  void build(const WindowConfig& config, WebKitWebContext* context, bool defer_load);
  void start_deferred_load();
  void run_script(const std::string& script);
  void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel);
  // Gives the menu bar the page's dark colours while the page is dark, the theme's otherwise.
  void follow_theme();
  bool destroyed() const;
  bool decorated() const { return decorated_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static void on_visibility(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  void event(WindowEventKind kind, bool* prevent_close = nullptr);
  Status alive() const;
  void ensure_view();

  GtkShell* shell_;  // main thread only (signal handlers); the shell outlives its widgets
  const std::shared_ptr<MainQueue> queue_;
  const std::string label_;
  bool decorated_ = true;
  // Main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // the shell's, which outlives its windows
  bool transparent_ = false;
  std::optional<Rgba> background_;
  std::optional<std::string> deferred_url_;  // the page a hidden window loads once it may
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  // Read from any thread.
  mutable std::mutex mu_;
  std::string url_;         // guarded by mu_
  bool visible_ = false;    // guarded by mu_
  bool destroyed_ = false;  // guarded by mu_
};

class GtkShell final : public ShellHandlers {
 public:
  static Result<std::unique_ptr<GtkShell>> create();
  ~GtkShell() override;

  Result<int> run(std::vector<WindowConfig> initial_windows, std::function<Status()> on_ready) override;
  void quit(int exit_code = 0) override;
  void post_main(std::function<void()> task) override;
  bool on_main_thread() const override { return queue_->on_main_thread(); }
  void run_beside_page_loads(const std::function<void()>& work) override;

  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;

  // The other handler setters come from ShellHandlers.
  void set_quit_request_handler(std::function<void()> handler) override;
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;

  Status emit(const std::string& event, const Json& payload) override;
  Status emit_to(const std::string& window_label, const std::string& event, const Json& payload) override;

  Status set_app_menu(const Menu& menu) override;
  Status set_tray(const TrayConfig& tray) override;
  Status remove_tray() override;
  bool has_status_area() const override;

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

  // --- for the files of shell/gtk/
  // Runs `fn` on the main thread and returns its result; an error when the loop has ended.
  template <class R>
  R call_main(std::function<R()> fn) {
    return queue_->call<R>(std::move(fn));
  }
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }

  void window_event(GtkWin& w, WindowEvent& event);
  void window_destroyed(GtkWin& w);
  // A window became visible (main thread): the first one starts the page loads held back for it.
  void window_shown();
  void webview_terminated(GtkWin& w);
  void page_message(GtkWin& w, const std::string& url, std::string text);
  void menu_activated(const std::string& item_id);
  GtkWindow* parent_for(const std::string& label) const;
  // Builds a fresh menu bar for a window from the application menu (main thread).
  void apply_app_menu(GtkWin& w);

 private:
  GtkShell();
  struct Shortcut {
    Accelerator acc;
    unsigned keycode = 0;  // X11 key code and modifier mask of the grab
    unsigned mods = 0;
    std::function<void(bool)> handler;
  };
  // The session-bus connection to the notification server and the ids it gave out.
  struct Notifier {
    ~Notifier();
    GDBusConnection* bus = nullptr;
    guint action_sub = 0;
    guint closed_sub = 0;
    std::mutex mu;
    std::map<uint32_t, std::string> by_server_id;  // guarded by mu
    std::map<std::string, uint32_t> by_id;          // guarded by mu
  };

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_theme(GObject*, GParamSpec*, gpointer self);
  // The handler the termination signals reach (process-wide: they are watched before any shell).
  static void set_quit_signal_handler(std::function<void()> handler);
  GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accel, bool bar);
  GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accel);
  std::shared_ptr<GtkWin> find(std::string_view label) const;
  Status grab_shortcut(Shortcut& s);
  void ungrab_shortcut(const Shortcut& s);
  void unregister_all_shortcuts_now();
  static GdkFilterReturn x_filter(GdkXEvent* xevent, GdkEvent*, gpointer self);
  Status ensure_notifier();
  static void on_notification_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                     GVariant* params, gpointer self);

  const std::shared_ptr<MainQueue> queue_;
  WebKitWebContext* context_ = nullptr;  // main thread

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<GtkWin>> windows_;  // guarded by mu_
  bool loop_running_ = false;                      // guarded by mu_
  bool ended_ = false;                             // guarded by mu_
  std::optional<int> exit_code_;                   // guarded by mu_
  std::map<std::string, SchemeHandler> schemes_;   // guarded by mu_
  std::optional<WindowIcon> default_icon_;         // guarded by mu_

  // Main thread only.
  std::optional<Menu> app_menu_;
  AppIndicator* tray_ = nullptr;
  std::optional<WindowIcon> tray_image_;  // the tray's own image as last given; its copy on disk:
  std::filesystem::path tray_image_path_;  // empty when it could not be written
  // What the indicator was last given. A panel host re-reads (and may re-add) the icon for a new
  // icon, folder or menu, so an update sets again only what changed: mostly just the label.
  struct TrayShown {
    std::string theme_dir;
    std::string icon;
    std::string title;
    std::string label;
    std::vector<MenuItem> items;
  };
  std::optional<TrayShown> tray_shown_;
  // The indicator can miss a panel host already on the bus at its start (it reads its bus
  // connection before having one); one that has not registered a while later is made again.
  std::optional<TrayConfig> tray_config_;  // as last set, to make the indicator again from
  guint tray_check_source_ = 0;
  int tray_remakes_ = 0;
  Status apply_tray(const TrayConfig& tray);
  // Sets the texts and states of a built menu whose items have the shape of `items`, keeping its
  // widgets, so a panel's host keeps the item ids it holds.
  void relabel_menu(GtkWidget* menu, const std::vector<MenuItem>& items);
  void drop_tray_indicator(bool missed_host);
  void watch_tray_registration();
  static gboolean on_tray_check(gpointer self);
  // The folder the last save dialog saved into: the next one without a folder of its own opens there.
  std::optional<std::filesystem::path> last_save_folder_;
  std::map<std::string, std::unique_ptr<Shortcut>> shortcuts_;  // by canonical accelerator
  bool x_filter_installed_ = false;
  std::unique_ptr<Notifier> notifier_;
  // Until a window has shown, hidden windows after the first hold back their page loads, so the
  // first window's page does not share the machine with pages nobody sees yet.
  bool window_has_shown_ = false;
  guint deferred_loads_source_ = 0;

  // Set before run(), on the main thread (the other handlers live in ShellHandlers).
  bool quit_handler_installed_ = false;

  // Main thread only: run_beside_page_loads() is waiting. The pages' calls and the web processes'
  // ends go into the held queue meanwhile, in their order among the posted tasks.
  bool holding_ = false;
};

}  // namespace shell
