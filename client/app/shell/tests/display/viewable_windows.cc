// Apart from the probe's GTK code: Xlib's macros (Status, None, Bool) would clash with its names.
#include <X11/Xlib.h>

#include <string>

namespace {
// A window listed by the tree query may be gone by the time it is asked about.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

// How many top-level windows titled `title` the X server shows now, seen on a connection of its own
// as a person's desktop sees them (the toolkit's idea of what it mapped aside).
int viewable_windows_titled(const std::string& title) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return -1;
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  int count = 0;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        count += title == name ? 1 : 0;
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(x);
  XSetErrorHandler(previous_handler);
  return count;
}
