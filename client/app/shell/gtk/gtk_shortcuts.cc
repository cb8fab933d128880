// Global shortcuts: key grabs on the X11 root window, seen through a GDK event filter. Wayland
// gives applications no global grabs.
#include <fmt/format.h>

#include "shell/gtk/gtk_shell_impl.h"

// Xlib last: it defines macros (Status, None, Bool) that collide with our names.
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#undef Status

namespace shell {

namespace {

// Turns accelerators into X11 key grabs and calls a shortcut's handler when its key goes down or
// up. Registering parses the text on the calling thread, then grabs the key and stores the
// shortcut on the main thread. x_filter looks key events up in that same map, so shortcuts_ needs
// no lock. The filter goes in with the first successful grab and stays until all shortcuts are
// dropped at once.
constexpr const char* kWaylandText = "global shortcuts are unavailable on this display server";
constexpr unsigned kModMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
// Caps Lock and Num Lock must not stop a shortcut, so each grab is made with every mix of them.
constexpr unsigned kIgnoredMods[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

bool x11_system_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // The tray's selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0, and a tray runs
  // when some client owns it.
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

namespace {

Result<GdkDisplay*> x11_display() {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return core::fail(kWaylandText);
#endif
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return core::fail(kWaylandText);
  return display;
}

}  // namespace

core::Status GtkShell::grab_shortcut(Shortcut& s) {
  GdkDisplay* display = TRY(x11_display());
  Display* x = gdk_x11_display_get_xdisplay(display);
  const KeySym sym = XStringToKeysym(s.acc.key.c_str());
  // XKeysymToKeycode gives 0 for a symbol this keyboard lacks, so 0 stands for both failures.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
  if (code == 0) return core::fail(fmt::format("the shortcut {} has no key on this keyboard", s.acc.canonical()));
  // Both fields are set before the grab, because ungrab_shortcut() releases exactly what they
  // name.
  s.keycode = code;
  s.mods = (s.acc.ctrl ? ControlMask : 0u) | (s.acc.shift ? ShiftMask : 0u) | (s.acc.alt ? Mod1Mask : 0u) |
           (s.acc.super ? Mod4Mask : 0u);
  const ::Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnoredMods) XGrabKey(x, code, s.mods | extra, root, False, GrabModeAsync, GrabModeAsync);
  // XGrabKey reports a refusal as an X error that arrives later; the sync brings it in while the
  // trap is still open.
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    // Some of the four grabs may have succeeded, so each is released; another client's grab is not
    // affected.
    ungrab_shortcut(s);
    return core::fail(fmt::format("the shortcut {} is already taken by another application", s.acc.canonical()));
  }
  if (!x_filter_installed_) {
    // A null window makes the filter see the events of the whole application. Adding it once keeps
    // a key press from running its handler twice.
    gdk_window_add_filter(nullptr, x_filter, this);
    x_filter_installed_ = true;
  }
  return {};
}

void GtkShell::ungrab_shortcut(const Shortcut& s) {
  auto display = x11_display();
  if (!display || s.keycode == 0) return;
  Display* x = gdk_x11_display_get_xdisplay(*display);
  gdk_x11_display_error_trap_push(*display);
  for (unsigned extra : kIgnoredMods) XUngrabKey(x, static_cast<int>(s.keycode), s.mods | extra, DefaultRootWindow(x));
  XSync(x, False);
  gdk_x11_display_error_trap_pop_ignored(*display);
}

GdkFilterReturn GtkShell::x_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const auto* ev = static_cast<const XEvent*>(static_cast<void*>(xevent));
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const XKeyEvent& key = ev->xkey;
  if (key.window != key.root) return GDK_FILTER_CONTINUE;
  for (const auto& [_, s] : self->shortcuts_) {
    // The mask drops the lock keys: Ctrl with Num Lock arrives as ControlMask | Mod2Mask and
    // compares as ControlMask.
    if (s->keycode == key.keycode && s->mods == (key.state & kModMask)) {
      // The copy outlives the map entry, which the handler may erase by unregistering its own
      // shortcut; the loop is left right after the call for the same reason.
      auto handler = s->handler;
      if (handler) handler(ev->type == KeyPress);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

core::Status GtkShell::register_shortcut(const std::string& accelerator, std::function<void(bool)> handler) {
  auto acc = TRY(parse_accelerator(accelerator));
  return call_main<core::Status>([this, acc, handler = std::move(handler)]() mutable -> core::Status {
    // The canonical form is the key, so two spellings of one accelerator count as the same
    // shortcut.
    const auto key = acc.canonical();
    if (shortcuts_.contains(key)) return core::fail(fmt::format("the shortcut {} is already registered", key));
    auto s = std::make_unique<Shortcut>();
    s->acc = acc;
    s->handler = std::move(handler);
    // A failed grab returns here, before anything is stored.
    TRY(grab_shortcut(*s));
    shortcuts_[key] = std::move(s);
    return {};
  });
}

core::Status GtkShell::unregister_shortcut(const std::string& accelerator) {
  auto acc = TRY(parse_accelerator(accelerator));
  return call_main<core::Status>([this, key = acc.canonical()]() -> core::Status {
    auto it = shortcuts_.find(key);
    // Unregistering a shortcut that is not there counts as success.
    if (it == shortcuts_.end()) return {};
    ungrab_shortcut(*it->second);
    shortcuts_.erase(it);
    return {};
  });
}

core::Status GtkShell::unregister_all_shortcuts() {
  return call_main<core::Status>([this]() -> core::Status {
    unregister_all_shortcuts_now();
    return {};
  });
}

void GtkShell::unregister_all_shortcuts_now() {
  for (const auto& [_, s] : shortcuts_) ungrab_shortcut(*s);
  shortcuts_.clear();
  if (x_filter_installed_) {
    gdk_window_remove_filter(nullptr, x_filter, this);
    x_filter_installed_ = false;
  }
}

}  // namespace shell
