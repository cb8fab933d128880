// Windows: a GtkWindow holding an optional menu bar and one WebKitWebView, plus the page's command
// channel.
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "shell/dialog_texts.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "shell/origin.h"
#include "shell/page_script.h"

namespace shell {

namespace {

// The page that sent one call: answers go back to that window while it still shows an app page.
class GtkPage final : public PageEndpoint {
 public:
  // Holds the window weakly, so a call still being worked on does not keep a closed window alive.
  // The token goes into each script, next to the call or channel id.
  GtkPage(std::shared_ptr<MainQueue> queue, std::weak_ptr<GtkWin> window, std::string token)
      : queue_(std::move(queue)), window_(std::move(window)), token_(std::move(token)) {}

  void deliver_reply(uint64_t call_id, bool ok, std::string json_text) override {
    // A refusal carries only the shell's own text, so any page may learn it; values only go to
    // app pages.
    post(reply_script(token_, call_id, ok, json_text), /*app_pages_only=*/ok);
  }

  Status deliver_channel(uint64_t channel_id, std::string json_text) override {
    // An early answer for the sender, who can stop when the window is gone. Success means only
    // that the value was queued: post() checks again on the main thread and may still drop it.
    auto w = window_.lock();
    if (!w || w->destroyed()) return core::fail("channel is closed");
    post(channel_script(token_, channel_id, json_text), true);
    return {};
  }

 private:
  void post(std::string script, bool app_pages_only) {
    queue_->post([window = window_, script = std::move(script), app_pages_only] {
      auto w = window.lock();
      if (!w || w->destroyed()) return;
      // Checked when the script is about to run, not when it was queued, since the window may have
      // moved on to another page in between.
      if (app_pages_only && !is_app_page(w->current_url())) return;
      w->run_script(script);
    });
  }

  std::shared_ptr<MainQueue> queue_;
  std::weak_ptr<GtkWin> window_;
  std::string token_;
};

}  // namespace

// Only records the settings and may not touch GTK widgets; build() makes them. url_ starts as the
// configured address, so current_url() has an answer while the page is still held back.
GtkWin::GtkWin(GtkShell* shell, const WindowConfig& config)
    : shell_(shell), queue_(shell->queue()), label_(config.label), decorated_(config.decorations), url_(config.url) {}

// Makes the widgets on the main thread, once for each window. The order matters: the visual is
// chosen before the window is realized, and the signals are connected before it is shown, so the
// first show already reaches on_visibility().
void GtkWin::build(const WindowConfig& config, WebKitWebContext* context, bool defer_load) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
  // One positive minimum is enough to set the hint; the other side then stays at 0, which asks for
  // nothing.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config.focus);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // Per-pixel transparency needs a visual with an alpha channel. Where the screen offers none,
    // the window keeps its ordinary visual.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  if (!config.transparent && config.background) {
    // What the window shows before its view is mapped, instead of the theme's grey.
    const Rgba& c = *config.background;
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so an alpha of 255 becomes 1 and 128
    // becomes about 0.502.
    const std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", c.r, c.g, c.b, c.a / 255.0);
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so this one is given back whether
    // or not the rule was parsed.
    g_object_unref(css);
  }
  // Kept for ensure_view(), which may run long after this call, when the configuration is no
  // longer at hand.
  transparent_ = config.transparent;
  background_ = config.background;
  context_ = context;

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  // The handlers get a bare pointer. The shell's window list keeps the object alive behind it
  // until on_destroy() takes it out.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  g_signal_connect(window_, "show", G_CALLBACK(on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(on_visibility), this);
  // Shows the content only, not the window, whose visibility is decided below. A view made later
  // shows itself in ensure_view().
  gtk_widget_show_all(box_);
  // A web view starts its own web process, so a hidden window that waits for its page waits for
  // its view too: neither competes with the first window's start.
  if (defer_load) {
    // While the window lives, a stored address means there is no view yet, and no stored address
    // means there is one. reload() relies on this.
    deferred_url_ = config.url;
  } else {
    ensure_view();
    webkit_web_view_load_uri(view_, config.url.c_str());
  }
  // A window that starts hidden is realized all the same, so it has a GdkWindow from which state()
  // can read its position and frame.
  if (config.visible) gtk_widget_show(window_);
  else gtk_widget_realize(window_);
}

// Makes the view on first need and does nothing after that, or once the window is gone. Code that
// loads a page calls it first, because view_ stays null while the page is held back.
void GtkWin::ensure_view() {
  if (view_ != nullptr || window_ == nullptr) return;
  content_ = webkit_user_content_manager_new();
  // The part after the colons selects the message handler by name, so it has to be the same text
  // as kMessageHandlerName. Connecting before registering means no message can come in unheard.
  g_signal_connect(content_, "script-message-received::vesperlyn", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kMessageHandlerName);
  // Runs in the top frame before the page's own scripts, which can therefore use the command
  // channel from their first line. Embedded frames do not get the script.
  WebKitUserScript* script =
      webkit_user_script_new(page_bootstrap_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be given only while the view is constructed, hence
  // g_object_new with properties. The view takes its own reference to the manager; ours is kept
  // until on_destroy().
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (transparent_) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (background_) {
    // What the view shows until the page paints, instead of its white.
    const Rgba& c = *background_;
    // GdkRGBA wants each part from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA colour{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
  }

  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  // Packed from the end and expanding, the view takes all the room that the menu bar at the top
  // leaves.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
}

// Reached from on_visibility(), from the shell's idle task and from reload(). The first of them
// takes the address out, so the page is loaded once and later calls do nothing.
void GtkWin::start_deferred_load() {
  if (!deferred_url_ || window_ == nullptr) return;
  const std::string url = std::move(*deferred_url_);
  deferred_url_.reset();
  ensure_view();
  webkit_web_view_load_uri(view_, url.c_str());
}

bool GtkWin::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

Status GtkWin::alive() const {
  if (destroyed()) return core::fail("window is closed");
  return {};
}

// Sends the script off without waiting: no callback is given, so its result and its exceptions go
// unreported. Before the view exists the script is dropped, not kept for later.
void GtkWin::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool dark_appearance(GtkSettings* settings) {
  // Theme names mark their dark variant by suffix, and only these two spellings count. A null
  // name, as when there are no settings, is not dark.
  const auto named_dark = [](const char* name) {
    return name != nullptr && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark"));
  };
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (settings != nullptr)
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark != FALSE;
  if (!dark) {
    // A set GTK_THEME decides alone. With GTK_THEME=Adwaita:dark the answer is dark; with
    // GTK_THEME=Adwaita it is light, even if the theme setting names a dark theme.
    if (const char* env = g_getenv("GTK_THEME"); env != nullptr && *env != '\0')
      dark = named_dark(env) || g_str_has_suffix(env, ":dark");
    else
      dark = named_dark(theme);
  }
  g_free(theme);
  return dark;
}

namespace {

// The bar takes the theme's background (the window's own is the light page colour), and the page's
// dark colours while the page is dark: a theme GTK cannot find leaves GTK light under a dark page.
constexpr const char* kMenuBarCss =
    "menubar { background-color: @theme_bg_color; }\n"
    "menubar.page-dark { background-color: #1b1d23; color: #e8eaf0; box-shadow: inset 0 -1px #3a3f4a; }\n"
    "menubar.page-dark > menuitem, menubar.page-dark > menuitem > label { color: #e8eaf0; }\n"
    "menubar.page-dark > menuitem:hover { background-color: #2a2e37; box-shadow: inset 0 -3px #9db4ff; }\n";

// The rules go to the whole screen, so one provider serves the menu bars of all windows. It is
// marked as installed only after the text was parsed; with no screen, or after a failure, the next
// menu bar tries again.
void install_menu_bar_css() {
  static bool installed = false;
  GdkScreen* screen = gdk_screen_get_default();
  if (installed || screen == nullptr) return;
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, kMenuBarCss, -1, nullptr)) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    installed = true;
  }
  g_object_unref(css);
}

}  // namespace

void GtkWin::follow_theme() {
  if (menu_bar_ == nullptr) return;
  GtkStyleContext* style = gtk_widget_get_style_context(menu_bar_);
  // The class selects the menubar.page-dark rules above. Adding it twice or removing it when
  // absent changes nothing, so this can run after any theme change.
  if (dark_appearance(gtk_widget_get_settings(menu_bar_))) gtk_style_context_add_class(style, "page-dark");
  else gtk_style_context_remove_class(style, "page-dark");
}

// Replaces the bar and its accelerator group together; null for both removes them. The window
// takes over the caller's reference to the group and gives it back at the next replacement or in
// on_destroy().
void GtkWin::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel) {
  if (window_ == nullptr) return;
  // Destroying the widget also takes it out of the box, so the new bar never stands beside the old
  // one.
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  if (accel_ != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
    g_object_unref(accel_);
  }
  menu_bar_ = bar;
  accel_ = accel;
  if (accel_ != nullptr) gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  if (menu_bar_ != nullptr) {
    install_menu_bar_css();
    follow_theme();
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    // The bar goes to the first position in the box whenever it is added, including after the view
    // is already there.
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
  }
}

// --- operations from any thread

Status GtkWin::show() {
  // The pattern of the operations below: a closed window is refused here without waiting for the
  // main thread, then alive() is asked again over there, because the window may be destroyed in
  // between. The shared pointer keeps the object valid during the wait.
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    gtk_widget_show(self->window_);
    return {};
  });
}

Status GtkWin::hide() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    gtk_widget_hide(self->window_);
    return {};
  });
}

Status GtkWin::focus() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    gtk_window_present(GTK_WINDOW(self->window_));
    return {};
  });
}

Status GtkWin::close() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    // Destroys the window at once, without a CloseRequested event, so no handler can prevent it;
    // on_destroy() runs inside this call. request_close() is the way that asks first.
    gtk_widget_destroy(self->window_);
    return {};
  });
}

Status GtkWin::request_close() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    // Takes the same path as the title bar's close button: on_delete() raises CloseRequested, and
    // a handler may keep the window. Success therefore does not mean that the window has closed.
    gtk_window_close(GTK_WINDOW(self->window_));
    return {};
  });
}

Result<WindowState> GtkWin::state() const {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Result<WindowState>>([self]() -> Result<WindowState> {
    TRY(self->alive());
    WindowState s;
    GtkWindow* w = GTK_WINDOW(self->window_);
    s.visible = gtk_widget_get_visible(self->window_) != FALSE;
    s.focused = gtk_window_is_active(w) != FALSE;
    s.maximized = gtk_window_is_maximized(w) != FALSE;
    s.decorated = gtk_window_get_decorated(w) != FALSE;
    s.resizable = gtk_window_get_resizable(w) != FALSE;
    s.scale_factor = gtk_widget_get_scale_factor(self->window_);
    gtk_window_get_size(w, &s.width, &s.height);
    // Without a GdkWindow there is no frame to measure, so the outer size starts as the inner one.
    // With one, a content of 800 by 600 under a 30 pixel title bar gives an outer height of 630.
    s.outer_width = s.width;
    s.outer_height = s.height;
    if (GdkWindow* gw = gtk_widget_get_window(self->window_)) {
      const GdkWindowState st = gdk_window_get_state(gw);
      s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
      s.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      gdk_window_get_origin(gw, &s.x, &s.y);
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      s.outer_x = frame.x;
      s.outer_y = frame.y;
      s.outer_width = frame.width;
      s.outer_height = frame.height;
    }
    // Theme is a matter of the whole application, so all windows report the same value here.
    s.theme = dark_appearance(gtk_settings_get_default()) ? "dark" : "light";
    const char* title = gtk_window_get_title(w);
    s.title = title != nullptr ? title : "";
    return s;
  });
}

Status GtkWin::minimize() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    gtk_window_iconify(GTK_WINDOW(self->window_));
    return {};
  });
}

Status GtkWin::toggle_maximize() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    GtkWindow* w = GTK_WINDOW(self->window_);
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return {};
  });
}

Status GtkWin::toggle_fullscreen() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    GtkWindow* w = GTK_WINDOW(self->window_);
    // GTK 3 has no getter for full screen on the window itself, so the state is read from its
    // GdkWindow. Without one the window counts as not full screen, and the call asks for full
    // screen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) gtk_window_unfullscreen(w);
    else gtk_window_fullscreen(w);
    return {};
  });
}

Status GtkWin::start_dragging() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    GdkWindow* gw = gtk_widget_get_window(self->window_);
    if (gw == nullptr || !gtk_widget_get_visible(self->window_)) return core::fail("window is not showing");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return core::fail("no pointer to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager takes over the move from here, as if button 1 had been pressed at the
    // pointer's present place on the screen.
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Status GtkWin::set_theme(const std::optional<std::string>& theme) {
  TRY(alive());
  // GTK 3 has one theme for the whole application: the dark preference is global.
  return queue_->call<Status>([theme]() -> Status {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return core::fail("no theme settings on this display");
    // No theme drops the application's own choice and returns to the desktop's setting. A given
    // text means dark only when it is exactly "dark"; another value asks for light.
    if (!theme) gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    else g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == "dark" ? TRUE : FALSE, nullptr);
    return {};
  });
}

// Answers from the copy that on_visibility() keeps under the lock, so it never waits for the main
// thread.
Result<bool> GtkWin::is_visible() const {
  std::lock_guard lock(mu_);
  if (destroyed_) return core::fail("window is closed");
  return visible_;
}

Status GtkWin::set_title(const std::string& title) {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self, title]() -> Status {
    TRY(self->alive());
    gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
    return {};
  });
}

Status GtkWin::load_url(const std::string& url) {
  if (!navigation_allowed(url)) return core::fail(navigation_refused_text(url));
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self, url]() -> Status {
    TRY(self->alive());
    // The new address replaces one that was held back. If that were left in place, showing the
    // window later would load the old page over this one.
    self->deferred_url_.reset();
    self->ensure_view();
    webkit_web_view_load_uri(self->view_, url.c_str());
    return {};
  });
}

Status GtkWin::reload() {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self]() -> Status {
    TRY(self->alive());
    // A held-back page has no view to reload, so reloading becomes its first load, even while the
    // window is still hidden.
    if (self->deferred_url_) self->start_deferred_load();
    else webkit_web_view_reload(self->view_);
    return {};
  });
}

std::string GtkWin::current_url() const {
  std::lock_guard lock(mu_);
  return url_;
}

Status GtkWin::eval(const std::string& script) {
  TRY(alive());
  std::weak_ptr<GtkWin> weak = weak_from_this();
  // Posted, not called: success says that the script was queued. It is dropped silently if the
  // window closes first or has no view by then.
  queue_->post([weak, script] {
    if (auto w = weak.lock(); w && !w->destroyed()) w->run_script(script);
  });
  return {};
}

Result<void*> GtkWin::native_handle() const {
  TRY(alive());
  return static_cast<void*>(window_);
}

Status GtkWin::set_size(int width, int height) {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self, width, height]() -> Status {
    TRY(self->alive());
    // A window that is not resizable keeps the size request of its content, so both are set.
    gtk_widget_set_size_request(self->window_, -1, -1);
    gtk_window_resize(GTK_WINDOW(self->window_), width, height);
    if (gtk_window_get_resizable(GTK_WINDOW(self->window_)) == FALSE) gtk_widget_set_size_request(self->window_, width, height);
    return {};
  });
}

Status GtkWin::set_position(int x, int y) {
  TRY(alive());
  auto self = shared_from_this();
  return queue_->call<Status>([self, x, y]() -> Status {
    TRY(self->alive());
    gtk_window_move(GTK_WINDOW(self->window_), x, y);
    return {};
  });
}

// --- signals (main thread)

void GtkWin::event(WindowEventKind kind, bool* prevent_close) {
  auto self = shared_from_this();
  WindowEvent e{kind};
  shell_->window_event(*self, e);
  if (prevent_close != nullptr) *prevent_close = e.prevent_close;
}

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  bool prevent = false;
  static_cast<GtkWin*>(self)->event(WindowEventKind::CloseRequested, &prevent);
  // TRUE stops GTK's own handling and the window stays. FALSE lets GTK destroy it, which leads to
  // on_destroy().
  return prevent ? TRUE : FALSE;
}

// The end of a window, however it came about. It marks the window closed first, so calls from
// other threads are refused, then disconnects the signals, drops the widget pointers, leaves the
// shell's list and reports Destroyed last.
void GtkWin::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  // The shell's list may hold the last other reference, and window_destroyed() erases it, so this
  // one keeps the object alive to the end of the function.
  auto keep = self->shared_from_this();
  {
    std::lock_guard lock(self->mu_);
    // The signal can come more than once for a widget; the second time there is nothing left to
    // release or to report.
    if (self->destroyed_) return;
    self->destroyed_ = true;
    self->visible_ = false;
  }
  if (self->content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(self->content_, self);
    webkit_user_content_manager_unregister_script_message_handler(self->content_, kMessageHandlerName);
    g_object_unref(self->content_);
    self->content_ = nullptr;
  }
  if (self->view_ != nullptr) g_signal_handlers_disconnect_by_data(self->view_, self);
  if (self->accel_ != nullptr) g_object_unref(self->accel_);
  self->accel_ = nullptr;
  // The widgets belong to the window and go with it, so their pointers are only cleared.
  // run_script() and on_script_message() test view_ for this.
  self->view_ = nullptr;
  self->menu_bar_ = nullptr;
  self->box_ = nullptr;
  // Leaves the list before the event, so a handler that asks for the shell's windows no longer
  // finds this one and can tell whether it was the last.
  self->shell_->window_destroyed(*self);
  WindowEvent e{WindowEventKind::Destroyed};
  self->shell_->window_event(*self, e);
  self->window_ = nullptr;
}

gboolean GtkWin::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->event(WindowEventKind::Focused);
  return FALSE;
}

gboolean GtkWin::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWin*>(self)->event(WindowEventKind::Unfocused);
  return FALSE;
}

gboolean GtkWin::on_window_state(GtkWidget*, GdkEvent* ev, gpointer data) {
  if ((ev->window_state.changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0)
    static_cast<GtkWin*>(data)->event(WindowEventKind::FullscreenChanged);
  return FALSE;
}

gboolean GtkWin::on_configure(GtkWidget*, GdkEvent* ev, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  const auto& c = ev->configure;
  // Compared with the last known geometry, which starts at zero. A first report of 800 by 600 at
  // 0, 0 raises Resized only, and a later move to 10, 0 raises Moved only.
  const bool moved = c.x != self->x_ || c.y != self->y_;
  const bool resized = c.width != self->width_ || c.height != self->height_;
  self->x_ = c.x;
  self->y_ = c.y;
  self->width_ = c.width;
  self->height_ = c.height;
  if (moved) self->event(WindowEventKind::Moved);
  if (resized) self->event(WindowEventKind::Resized);
  return FALSE;
}

void GtkWin::on_scale(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWin*>(self)->event(WindowEventKind::ScaleChanged);
}

void GtkWin::on_visibility(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  // GTK changes the flag before it calls handlers for show and hide, so one function serves both
  // signals and reads the new value.
  const bool visible = gtk_widget_get_visible(widget) != FALSE;
  {
    std::lock_guard lock(self->mu_);
    self->visible_ = visible;
  }
  if (!visible) return;
  // Whatever showed the window (ours or the native placement code), it shows its page.
  self->start_deferred_load();
  self->shell_->window_shown();
}

void GtkWin::on_uri(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  // The view reports redirects and links followed as well as our own loads, so url_ follows what
  // is shown. The lock is needed because current_url() reads it from other threads.
  const char* uri = webkit_web_view_get_uri(self->view_);
  std::lock_guard lock(self->mu_);
  self->url_ = uri != nullptr ? uri : "";
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
  // Requests for a new window are dropped. In this handler TRUE means that the decision has been
  // made here, and FALSE leaves it to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The same test that load_url() and create_window() apply, here for navigation that starts in
  // the page. A request without an address is refused too.
  if (uri == nullptr || !navigation_allowed(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// No view is offered for a window the page wants to open, so none is opened.
GtkWidget* GtkWin::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A page's file field opens the program's own chooser, whose title and buttons are in the interface
// language (the web view's own one takes the toolkit's message locale).
gboolean GtkWin::on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  const DialogTexts texts = dialog_texts();
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* d = gtk_file_chooser_dialog_new((multiple ? texts.choose_files : texts.choose_file).c_str(),
                                             GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                             texts.cancel.c_str(), GTK_RESPONSE_CANCEL, texts.open.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) gtk_file_chooser_set_filter(chooser, filter);
  // The dialog answers after this function has returned, so the request needs a reference of its
  // own; the response handler gives it back.
  g_object_ref(request);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
    auto* req = static_cast<WebKitFileChooserRequest*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      std::vector<const gchar*> files;
      for (GSList* n = names; n != nullptr; n = n->next) files.push_back(static_cast<const gchar*>(n->data));
      // WebKit expects the list to end with a null pointer. The names still belong to the GSList,
      // which is freed only after the call.
      files.push_back(nullptr);
      webkit_file_chooser_request_select_files(req, files.data());
      g_slist_free_full(names, g_free);
    } else {
      // Cancel and closing the dialog both end here. The request gets an answer either way, so the
      // page's file field does not go on waiting.
      webkit_file_chooser_request_cancel(req);
    }
    g_object_unref(req);
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }), request);
  gtk_widget_show_all(d);
  // TRUE tells WebKit that the request is handled, so it does not open its own chooser as well.
  return TRUE;
}

void GtkWin::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  auto keep = self->shared_from_this();
  self->shell_->webview_terminated(*self);
}

void GtkWin::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWin*>(data);
  if (self->view_ == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are messages; other values a page posts are ignored without an answer.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  // The address is taken now and travels with the message, so a call that is held for a while is
  // still judged by the page shown when it came in.
  const char* uri = webkit_web_view_get_uri(self->view_);
  self->shell_->page_message(*self, uri != nullptr ? uri : "", std::move(message));
}

// --- the shell's window list

Result<std::shared_ptr<Window>> GtkShell::create_window(const WindowConfig& config) {
  if (config.label.empty()) return core::fail("a window needs a label");
  if (!navigation_allowed(config.url)) return core::fail(navigation_refused_text(config.url));
  return call_main<Result<std::shared_ptr<Window>>>([this, config]() -> Result<std::shared_ptr<Window>> {
    auto w = std::make_shared<GtkWin>(this, config);
    {
      // Search and insertion share one lock, so two windows cannot take the same label. It is
      // released before the steps below, as windows() takes the same mutex and build() can raise
      // events that need it.
      std::lock_guard lock(mu_);
      for (const auto& existing : windows_)
        if (existing->label() == config.label)
          return core::fail(fmt::format("a window labelled {} already exists", config.label));
      windows_.push_back(w);
    }
    // The first window never waits; a hidden one after it waits until some window has shown.
    const bool defer = !config.visible && !window_has_shown_ && windows().size() > 1;
    // The window is already in the list here, which the count above includes: a first hidden
    // window counts 1 and loads, a second one counts 2 and waits.
    w->build(config, context_, defer);
    apply_app_menu(*w);
    return std::static_pointer_cast<Window>(w);
  });
}

std::shared_ptr<GtkWin> GtkShell::find(std::string_view label) const {
  std::lock_guard lock(mu_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) const { return find(label); }

std::vector<std::shared_ptr<Window>> GtkShell::windows() const {
  std::lock_guard lock(mu_);
  return {windows_.begin(), windows_.end()};
}

void GtkShell::window_shown() {
  if (window_has_shown_) return;
  // Set once and never cleared: from now on new hidden windows load at once, even if the visible
  // one is hidden again.
  window_has_shown_ = true;
  // After the window's own map and first frames: the held-back pages start when the loop is idle.
  deferred_loads_source_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        // Returning G_SOURCE_REMOVE ends the source, so its id is cleared; removing it by that id
        // later would name a source that is gone.
        self->deferred_loads_source_ = 0;
        // windows() returns a copy, so mu_ is free while pages start and the list may change
        // meanwhile. Windows that were shown or loaded already have no stored address and are
        // passed over.
        for (const auto& w : self->windows()) {
          auto& win = static_cast<GtkWin&>(*w);
          if (!win.destroyed()) win.start_deferred_load();
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShell::window_destroyed(GtkWin& w) {
  std::lock_guard lock(mu_);
  // Matches by address, not by label. The caller holds its own reference, so the object is not
  // destroyed while mu_ is locked.
  std::erase_if(windows_, [&](const auto& p) { return p.get() == &w; });
}

void GtkShell::page_message(GtkWin& w, const std::string& url, std::string text) {
  // While page calls are held back, the message goes through the queue and comes in here again
  // later. The window is held weakly, so a message whose window has closed by then is dropped.
  if (holding_) {
    queue_->post([this, window = w.weak_from_this(), url, text = std::move(text)]() mutable {
      if (auto held = window.lock(); held && !held->destroyed()) page_message(*held, url, std::move(text));
    });
    return;
  }
  auto call = parse_page_message(text);
  if (!call) {
    std::fprintf(stderr, "[shell] %s: %s\n", w.label().c_str(), call.error().message.c_str());
    // The page waits for an answer to every call it sent.
    reject_malformed_message(text, [&](std::string page) -> std::shared_ptr<PageEndpoint> {
      return std::make_shared<GtkPage>(queue_, w.weak_from_this(), std::move(page));
    });
    return;
  }
  // Made before the next line, which moves the call away together with its page token.
  auto page = std::make_shared<GtkPage>(queue_, w.weak_from_this(), call->page);
  dispatch_from_page(std::move(*call), w.shared_from_this(), url, std::move(page));
}

}  // namespace shell
