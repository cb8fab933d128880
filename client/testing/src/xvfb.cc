#include "testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/child.h"

namespace vtest {

namespace {
constexpr const char* kXvfb = "/usr/bin/Xvfb";

// A window listed by the tree query may be gone by the time it is asked about; Xlib's own handler
// would end the test process for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Appended rather than `":" + std::to_string(n)`, which GCC 12 flags with a false -Wrestrict at -O3.
std::string display_name(int display) {
  std::string name = ":";
  name += std::to_string(display);
  return name;
}
}  // namespace

std::unique_ptr<XServer> XServer::start() {
  if (!std::filesystem::exists(kXvfb)) return nullptr;
  core::process::SpawnOptions o;
  o.program = kXvfb;
  // No reset when the last client goes: a test that looks at the server between two programs would
  // otherwise make it reset under the next program's first connection, which is then refused.
  // Larger than the main window's opening size (1280x820), so a window is never cut by the screen.
  o.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
  o.stdout_mode = core::process::Stdio::Pipe;
  o.stderr_mode = core::process::Stdio::Null;
  o.new_process_group = true;
  auto child = core::process::Child::spawn(o);
  if (!child) return nullptr;
  const std::string text = read_first_line(child->stdout_fd());
  if (text.empty()) return nullptr;
  return std::make_unique<XServer>(std::atoi(text.c_str()), std::move(*child));
}

XServer::~XServer() { (void)child_.terminate(std::chrono::seconds(5)); }

XServer* XServer::shared() {
  static std::unique_ptr<XServer> server = start();
  return server.get();
}

std::vector<std::string> viewable_window_titles(int display) {
  std::vector<std::string> titles;
  Display* x = XOpenDisplay(display_name(display).c_str());
  if (x == nullptr) return titles;
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        titles.emplace_back(name);
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(x);
  XSetErrorHandler(previous_handler);
  return titles;
}

namespace {

// Runs `act` on the mapped top-level window titled `title`; false when there is none.
template <class Act>
bool with_window(int display, const std::string& title, Act act) {
  Display* x = XOpenDisplay(display_name(display).c_str());
  if (x == nullptr) return false;
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  bool found = false;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        found = title == name;
        XFree(name);
        if (found) act(x, children[i]);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XSync(x, False);
  XCloseDisplay(x);
  XSetErrorHandler(previous_handler);
  return found;
}

}  // namespace

bool request_window_close(int display, const std::string& title) {
  return with_window(display, title, [](Display* x, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
  });
}

namespace {
// A window manager's raise and focus before the input goes to the window.
void raise_and_focus(Display* x, Window w) {
  XRaiseWindow(x, w);
  XSetInputFocus(x, w, RevertToParent, CurrentTime);
  XSync(x, False);
}
}  // namespace

bool send_window_key(int display, const std::string& title, const std::string& key, bool control) {
  // Through the XTest extension, as the keyboard's own events: toolkits that read input through
  // XInput 2 never see events sent with XSendEvent.
  return with_window(display, title, [&](Display* x, Window w) {
    raise_and_focus(x, w);
    const KeyCode ctrl = XKeysymToKeycode(x, XStringToKeysym("Control_L"));
    const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(key.c_str()));
    if (control) XTestFakeKeyEvent(x, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(x, ctrl, False, CurrentTime);
  });
}

bool click_window(int display, const std::string& title, int x_in_window, int y_in_window) {
  return with_window(display, title, [&](Display* x, Window w) {
    raise_and_focus(x, w);
    int root_x = 0;
    int root_y = 0;
    Window child = 0;
    XTranslateCoordinates(x, w, DefaultRootWindow(x), x_in_window, y_in_window, &root_x, &root_y, &child);
    XTestFakeMotionEvent(x, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
  });
}

std::string focused_window_title(int display) {
  Display* x = XOpenDisplay(display_name(display).c_str());
  if (x == nullptr) return {};
  const auto previous_handler = XSetErrorHandler(ignore_x_error);
  std::string title;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  // Up to the root's child: the top-level window, where the title is.
  const Window root_window = DefaultRootWindow(x);
  while (focus != 0 && focus != PointerRoot && focus != root_window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, focus, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    if (parent == root_window) {
      char* name = nullptr;
      if (XFetchName(x, focus, &name) != 0 && name != nullptr) {
        title = name;
        XFree(name);
      }
      break;
    }
    focus = parent;
  }
  XCloseDisplay(x);
  XSetErrorHandler(previous_handler);
  return title;
}

std::unique_ptr<ForeignWindow> ForeignWindow::open(int display, const std::string& title) {
  Display* x = XOpenDisplay(display_name(display).c_str());
  if (x == nullptr) return nullptr;
  const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 400, 300, 0, 0, 0);
  XStoreName(x, w, title.c_str());
  XMapRaised(x, w);
  XSync(x, False);
  XSetInputFocus(x, w, RevertToParent, CurrentTime);
  XSync(x, False);
  return std::unique_ptr<ForeignWindow>(new ForeignWindow(x, w));
}

ForeignWindow::~ForeignWindow() {
  auto* x = static_cast<Display*>(connection_);
  XDestroyWindow(x, window_);
  XCloseDisplay(x);
}

std::vector<std::string> display_child_env(int display, const std::string& session_bus) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "DISPLAY=" + display_name(display),
      "LIBGL_ALWAYS_SOFTWARE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "NO_AT_BRIDGE=1",
      "GTK_A11Y=none",
      "GDK_BACKEND=x11",
      "DBUS_SESSION_BUS_ADDRESS=" + session_bus,
  };
  // WebKit's sandbox refuses to start as root; only test runs ever switch it off.
  if (::getuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  if (const char* tmp = std::getenv("TMPDIR")) env.push_back(std::string("TMPDIR=") + tmp);
  for (std::string& setting : sanitizer_environment()) env.push_back(std::move(setting));
  return env;
}

}  // namespace vtest
