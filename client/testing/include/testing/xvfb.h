#pragma once
// A private X server for display tests. Xvfb picks a free display number itself (-displayfd) and
// reports it once it accepts clients, so test programs running in parallel never share or race for
// a number. The server (with its process group) is stopped when the object goes away, in order, so
// it leaves no socket or lock file behind.
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"

namespace vtest {

class XServer {
 public:
  // Nothing when Xvfb is missing or does not start.
  static std::unique_ptr<XServer> start();
  // One server for the whole test program, started on first use.
  static XServer* shared();

  int display() const { return display_; }

  XServer(int display, core::process::Child child) : display_(display), child_(std::move(child)) {}
  // SIGTERM first: Xvfb removes its socket and lock file only when it ends in order.
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

 private:
  int display_;
  core::process::Child child_;
};

// The titles of the top-level windows on `display` that are mapped and viewable now, in stacking
// order; empty when the display cannot be opened.
std::vector<std::string> viewable_window_titles(int display);

// What a person's window manager does, on the mapped top-level window titled `title`: asks it to
// close (its close button), or sends it a key press and release after focusing it ("q" with
// `control`: Ctrl+Q). False when no such window is mapped.
bool request_window_close(int display, const std::string& title);
bool send_window_key(int display, const std::string& title, const std::string& key, bool control);
// A click of the first mouse button at (x, y) of the window titled `title`, as a person's mouse
// gives it; false when no such window is mapped.
bool click_window(int display, const std::string& title, int x, int y);

// The title of the top-level window that holds the keyboard focus on `display`; empty when none.
std::string focused_window_title(int display);

// A plain top-level window of the test's own, as another program's window on a person's desktop:
// mapped on top of the others with the focus while the object lives.
class ForeignWindow {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<ForeignWindow> open(int display, const std::string& title);
  ~ForeignWindow();
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

 private:
  ForeignWindow(void* connection, unsigned long window) : connection_(connection), window_(window) {}
  void* connection_;      // the window's own X connection
  unsigned long window_;  // its X id
};

// A session bus address that does not exist: with no address at all GLib would autolaunch a session
// bus (and the accessibility bus after it) that outlives the test.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/bus";

// The environment a GTK/WebKitGTK child needs on a test X server: software rendering, no
// accessibility bus, no session bus unless given, the sanitizer settings of this run (with
// LeakSanitizer told about the GUI libraries' own leaks), and WebKit's sandbox off only as root.
std::vector<std::string> display_child_env(int display, const std::string& session_bus = kNoSessionBus);

}  // namespace vtest
