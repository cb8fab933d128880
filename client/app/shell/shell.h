#pragma once
// The desktop shell: native windows that show our web front end, and everything around them
// (menus, tray, dialogs, clipboard, notifications, launch at login, global shortcuts, main-thread
// tasks, commands from the page with replies, events and streaming channels to the page).
//
// Two implementations: GtkShell (GTK 3 + WebKitGTK, shell/gtk/) and HeadlessShell (no display,
// deterministic, scripted dialog answers and a recorded event log, shell/headless/).
//
// Threading: run() owns the calling (main) thread. Every other method may be called from any
// thread unless it says otherwise; implementations hop to the main thread themselves. Handlers
// are called on the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace shell {

using core::Result;
using core::Status;
using Json = core::json::Value;

// ---------------------------------------------------------------------------------------------
// Windows

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label;  // "main", "recorder", "onboarding", ...
  std::string url;    // an app page ("app://localhost/index.html") or "about:blank"
  std::string title;
  int width = 1200;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool focus = true;
  bool center = true;
  // Shown until the page paints; the web view's default (white) when absent.
  std::optional<Rgba> background;
};

// Pixels of a window icon: width x height, 8-bit RGBA, row by row.
struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// What a page may read of its window. Sizes and positions are logical pixels; the outer box
// includes the frame the window manager draws.
struct WindowState {
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  std::string title;
  std::string theme = "light";  // "light" or "dark", as the window shows now
  double scale_factor = 1;
  int x = 0, y = 0, width = 0, height = 0;                          // the content
  int outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;  // with the frame
};

// FullscreenChanged: the window entered or left full screen, once the window manager has done so.
enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Moved,
  Resized,
  ScaleChanged,
  ThemeChanged,
  FullscreenChanged
};

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: a handler sets this to keep the window (it may hide it instead).
  bool prevent_close = false;
};

// A print of the shown page into a PDF file: paper size and the four margins, in points.
struct PdfPrintSetup {
  std::filesystem::path file;
  double paper_width_pt = 0;
  double paper_height_pt = 0;
  double margin_pt = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status close() = 0;
  // Asks to close as the user would: the window event handler sees CloseRequested and may keep it.
  virtual Status request_close() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<WindowState> state() const = 0;
  virtual Status minimize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status toggle_fullscreen() { return core::fail("This window cannot go full screen"); }
  // Lets the user move the window with the pointer button that is down now.
  virtual Status start_dragging() = 0;
  // "light" or "dark"; nothing follows the system.
  virtual Status set_theme(const std::optional<std::string>& theme) = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status load_url(const std::string& url) = 0;
  virtual Status reload() = 0;
  virtual std::string current_url() const = 0;
  // Runs script in the page (fire and forget).
  virtual Status eval(const std::string& script) = 0;
  // The native window (GtkWindow*); an error when there is none.
  virtual Result<void*> native_handle() const = 0;
  // Prints the shown page into `setup.file` without any dialog. Main thread only. On success a
  // print job runs and `done` is called once, on the main thread, when it has ended (true when the
  // file was saved); an error means that no job was started and `done` is never called.
  virtual Status print_to_pdf(const PdfPrintSetup& setup, std::function<void(bool saved)> done) {
    (void)setup;
    (void)done;
    return core::fail("This window cannot print");
  }
  // The content size and the frame's top-left corner, in logical pixels.
  virtual Status set_size(int width, int height) = 0;
  virtual Status set_position(int x, int y) = 0;
};

// One monitor of the desktop: its scale factor, and its frame and work area (the frame without
// panels) in logical pixels of the whole desktop.
struct MonitorInfo {
  double scale_factor = 1;
  int x = 0, y = 0, width = 0, height = 0;
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};

// ---------------------------------------------------------------------------------------------
// Commands from the page

// Answers one command exactly once. Destroying an unanswered reply rejects the call with
// "command was dropped without a reply", so a page never waits forever.
class Reply {
 public:
  virtual ~Reply() = default;
  // Success: a JSON text (`null` for no value).
  virtual void resolve(std::string json_text) = 0;
  // Failure: the message, delivered to the page as a JSON string.
  virtual void reject(std::string message) = 0;
  virtual bool answered() const = 0;
};

// A streaming channel the page created and passed as an argument ({"__channel__": id}).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual uint64_t id() const = 0;
  virtual Status send(const Json& message) = 0;
};

struct CommandRequest {
  std::string name;
  Json args = Json::object();
  std::string window_label;  // empty when the calling webview is not a window
  std::shared_ptr<Reply> reply;
  // Resolves a channel argument ({"__channel__": id}) to the page's channel.
  std::function<std::shared_ptr<Channel>(const Json& arg)> channel;
  // The texts of `args` in which the page sent a lone UTF-16 surrogate (read as U+FFFD): a file
  // name among them is not the one the page meant.
  std::vector<std::string> replaced_texts;
};

// ---------------------------------------------------------------------------------------------
// App pages served by the shell

struct SchemeRequest {
  std::string method;
  std::string uri;   // full URI as requested
  std::string path;  // decoded path part, starting with '/'
  std::string range;  // the request's Range header, empty without one
};

struct SchemeResponse {
  int status = 200;
  std::string mime_type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // In place of `body`: the rest of an open file from its current offset, `file_length` bytes up
  // to its end, which the page reads as it plays instead of waiting for the whole file.
  std::shared_ptr<const int> file;  // owns the descriptor
  uint64_t file_length = 0;
};

// A response body read from an open descriptor: the descriptor is owned and closed with the last copy.
std::shared_ptr<const int> owned_descriptor(int fd);
// The bytes of a response, its file's rest read when it has one (for shells without streaming).
std::string response_bytes(const SchemeResponse& response);

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// ---------------------------------------------------------------------------------------------
// Menus, tray, dialogs, notifications

struct MenuItem {
  enum class Kind { Action, Separator, Submenu, Check } kind = Kind::Action;
  std::string id;
  std::string label;
  std::string accelerator;  // "CmdOrCtrl+Q"
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;  // top-level submenus
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  // How a panel names the item (and describes its icon): the tooltip when empty. Kept free of what
  // changes every second, which the label carries, so that panels hear only of a real change.
  std::string title;
  std::string icon_name;  // themed icon name or an absolute PNG path
  Menu menu;
  std::string label;  // shown beside the icon; empty for none
  // When set, the tray shows these pixels instead of `icon_name`.
  std::optional<WindowIcon> image;
};

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  DialogKind kind = DialogKind::Info;
  std::string title;
  std::string message;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // two buttons when set
  std::string parent_label;                 // window to attach to, if any
};

struct FolderDialog {
  std::string title;
  std::optional<std::filesystem::path> start;
  std::string parent_label;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "md", "txt"
};

struct SaveDialog {
  std::string title;
  // A suggested file: its folder is where the dialog opens, its name the proposed file name.
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  std::string parent_label;
};

struct OpenDialog {
  std::string title;
  std::optional<std::filesystem::path> default_path;  // the folder to start in
  bool directory = false;  // folders instead of files
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::string parent_label;
};

// The page-facing shell operations ("dialog", "save"), as a page asks for them. The guard decides
// whether the page of `window_label` may run one; `app_page` is false for any other page.
struct ShellInvocation {
  std::string module;
  std::string name;
  std::string window_label;
  bool app_page = false;
};
using ShellOperationGuard = std::function<Status(const ShellInvocation&)>;

struct PageBridgeSettings {
  ShellOperationGuard guard;  // none: every shell operation is refused
  std::string app_name;
  std::string app_version;
  std::string app_identifier;
};

struct Notification {
  std::string id;
  std::string title;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;  // (action id, label)
};

// ---------------------------------------------------------------------------------------------
// The shell

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the main loop on the calling thread. `on_ready` runs once on the main thread after the
  // initial windows exist and before any other handler; an error from it ends the loop with that
  // error. Returns the exit code given to quit(), or the error.
  virtual Result<int> run(std::vector<WindowConfig> initial_windows, std::function<Status()> on_ready) = 0;
  // Ends the main loop (from any thread).
  virtual void quit(int exit_code = 0) = 0;
  // Runs `task` on the main thread.
  virtual void post_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs `work` on a thread of its own while the main loop goes on serving the windows' pages (a
  // web view's process starts and fetches its page only while the loop runs). The program's own
  // main-thread work waits meanwhile: posted tasks, the pages' calls and quit requests are held
  // until `work` has returned, then taken in their order. For work of on_ready that needs neither
  // the main thread nor the shell; a shell without web views runs it in place.
  virtual void run_beside_page_loads(const std::function<void()>& work) { work(); }

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  // Handlers (install before run()).
  // Returns false for an unknown command name; the shell then rejects the call itself.
  virtual void set_command_handler(std::function<bool(CommandRequest)> handler) = 0;
  virtual void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) = 0;
  virtual void set_webview_terminated_handler(std::function<void(Window&)> handler) = 0;
  virtual void set_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;
  virtual void set_notification_action_handler(std::function<void(const std::string& notification_id,
                                                                  const std::string& action_id)> handler) = 0;
  // A quit request from outside (SIGTERM, SIGINT): `handler` runs on the main thread and decides
  // (usually it runs the exit sequence, then calls quit()). Without a handler the request quits
  // with exit code 0. Shells with no outside quit requests ignore it.
  virtual void set_quit_request_handler(std::function<void()> handler) { (void)handler; }
  // The app's own page schemes ("app"); pages from anywhere else cannot call commands.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;

  // Events to pages.
  virtual Status emit(const std::string& event, const Json& payload) = 0;
  virtual Status emit_to(const std::string& window_label, const std::string& event, const Json& payload) = 0;

  // The desktop's monitors; empty when the shell knows none.
  virtual std::vector<MonitorInfo> monitors() const { return {}; }

  // Menus and tray.
  virtual Status set_app_menu(const Menu& menu) = 0;
  virtual Status set_tray(const TrayConfig& tray) = 0;
  virtual Status remove_tray() = 0;
  // Whether the tray icon is shown somewhere the person can reach it (a desktop without a status
  // area shows none). Shells without a tray answer false.
  virtual bool has_status_area() const { return false; }

  // Dialogs: the answer arrives on the main thread.
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool confirmed)> done) = 0;
  virtual void pick_folder(const FolderDialog& dialog,
                           std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Nothing when the user cancelled.
  virtual void save_file_dialog(const SaveDialog& dialog,
                                std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Empty when the user cancelled.
  virtual void open_file_dialog(const OpenDialog& dialog,
                                std::function<void(std::vector<std::filesystem::path>)> done) = 0;

  // Pages call the shell's own operations through the bridge (see page_bridge.h); each call is
  // first put to the guard. Install before run().
  virtual void set_page_bridge(PageBridgeSettings settings) = 0;
  // The icon of every window that has none of its own. Install before run().
  virtual Status set_default_window_icon(const WindowIcon& icon) = 0;
  // The icon set above, if any.
  virtual std::optional<WindowIcon> default_window_icon() const = 0;

  virtual Status clipboard_write_text(const std::string& text) = 0;
  virtual Status notify(const Notification& notification) = 0;

  // Launch at login (an XDG autostart entry on Linux).
  virtual Result<bool> autostart_enabled() const = 0;
  virtual Status set_autostart(bool enabled) = 0;

  // Global shortcuts; `pressed` is false for key releases. Unavailable where the display server
  // gives no global key grabs (Wayland): the error says so.
  virtual Status register_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler) = 0;
  virtual Status unregister_shortcut(const std::string& accelerator) = 0;
  virtual Status unregister_all_shortcuts() = 0;

  // Brings forward the windows that are showing, native dialogs included (a second instance asked
  // for it). Hidden windows stay hidden: showing them is up to whoever hid them (the start-up
  // window presentation, the tray, the window's own flow).
  virtual void activate() = 0;
};

}  // namespace shell
