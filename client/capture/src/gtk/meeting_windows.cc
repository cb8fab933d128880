// The meeting applications' windows on X11. The window manager's client list (_NET_CLIENT_LIST on
// the root window) says which windows exist, _NET_WM_PID whose they are; a change of the list is a
// window created, a DestroyNotify on a remembered window its destruction. One connection of our
// own, read on the default main context.
// The project's headers come first: Xlib defines Status as a macro.
#include "../meeting_windows.h"
#include "core/digest.h"
#include "core/uuid.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib-unix.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <set>

namespace capture {

namespace {

using nlohmann::json;

constexpr size_t kWindowsPerProcess = 32;
constexpr size_t kEventLimit = 64;
constexpr int kMaxDepth = 7;
constexpr size_t kMaxEntries = 256;
constexpr size_t kMaxChildren = 64;

struct Remembered {
  std::string token;
  int pid = 0;
  Window window = 0;
};

struct State {
  Display* display = nullptr;
  bool root_subscribed = false;
  std::set<int> observed;
  std::vector<Remembered> windows;  // in the order remembered
  std::deque<json> events;          // oldest first
  std::map<std::string, int> errors;
};

State& state() {  // main loop only
  static auto* s = new State();
  return *s;
}

// The code of the last X error since the trap was set; main loop only.
int g_x_error = 0;
int note_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

// Runs `request` and answers the X error it caused, 0 when none.
template <typename F>
int trapped(Display* d, F&& request) {
  g_x_error = 0;
  auto* old = XSetErrorHandler(note_error);
  request();
  XSync(d, False);
  XSetErrorHandler(old);
  return g_x_error;
}

// The items of a property of `w` in `format` bits (32-bit items arrive as longs); empty when the
// property is missing, of another format, or the window is gone.
template <typename Item>
std::vector<Item> property(Display* d, Window w, const char* name, Atom item_type, int format) {
  const Atom atom = XInternAtom(d, name, False);
  Atom type;
  int actual = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Item> out;
  (void)trapped(d, [&] {
    if (XGetWindowProperty(d, w, atom, 0, 4096, False, item_type, &type, &actual, &n, &after, &data) == Success && data &&
        actual == format)
      out.assign(reinterpret_cast<Item*>(data), reinterpret_cast<Item*>(data) + n);
  });
  if (data) XFree(data);
  return out;
}

std::vector<unsigned long> list_property(Display* d, Window w, const char* name, Atom item_type) {
  return property<unsigned long>(d, w, name, item_type, 32);
}

std::optional<unsigned long> pid_of(Display* d, Window w) {
  const auto v = list_property(d, w, "_NET_WM_PID", XA_CARDINAL);
  return v.size() == 1 ? std::optional(v[0]) : std::nullopt;
}

std::string text_property(Display* d, Window w, const char* name) {
  const auto v = property<char>(d, w, name, AnyPropertyType, 8);
  return std::string(v.begin(), v.end());
}

std::vector<Window> client_list(Display* d) {
  std::vector<Window> out;
  for (unsigned long w : list_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) out.push_back(w);
  return out;
}

std::string error_key(int pid, const char* suffix) { return std::to_string(pid) + suffix; }

void remember(Display* d, Window w, int pid) {
  auto& s = state();
  if (std::any_of(s.windows.begin(), s.windows.end(), [&](const Remembered& r) { return r.window == w; })) return;
  if (std::count_if(s.windows.begin(), s.windows.end(), [&](const Remembered& r) { return r.pid == pid; }) >=
      static_cast<std::ptrdiff_t>(kWindowsPerProcess))
    return;
  std::string token = new_token();
  if (const int code = trapped(d, [&] { XSelectInput(d, w, StructureNotifyMask); })) {
    s.errors[error_key(pid, ":window_destroyed")] = code;
    return;
  }
  s.windows.push_back({std::move(token), pid, w});
}

void on_client_list(Display* d) {
  auto& s = state();
  for (Window w : client_list(d)) {
    if (std::any_of(s.windows.begin(), s.windows.end(), [&](const Remembered& r) { return r.window == w; })) continue;
    const auto pid = pid_of(d, w);
    if (pid && s.observed.contains(static_cast<int>(*pid))) remember(d, w, static_cast<int>(*pid));
  }
}

void on_destroyed(Window w) {
  auto& s = state();
  auto it = std::find_if(s.windows.begin(), s.windows.end(), [&](const Remembered& r) { return r.window == w; });
  if (it == s.windows.end()) return;
  s.events.push_back({{"event", "window_destroyed"},
                      {"pid", it->pid},
                      {"window_token", it->token},
                      {"call_identity_verified", false}});
  s.windows.erase(it);
  while (s.events.size() > kEventLimit) s.events.pop_front();
}

void drain(Display* d) {
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == PropertyNotify && e.xproperty.window == DefaultRootWindow(d) && e.xproperty.atom == list)
      on_client_list(d);
    else if (e.type == DestroyNotify)
      on_destroyed(e.xdestroywindow.window);
  }
}

gboolean on_readable(gint, GIOCondition, gpointer) {
  if (Display* d = state().display) drain(d);
  return G_SOURCE_CONTINUE;
}

// The window's type names as role and subrole: _NET_WM_WINDOW_TYPE_NORMAL reads "normal".
std::pair<std::string, std::string> roles_of(Display* d, Window w) {
  std::vector<std::string> names;
  for (unsigned long atom : list_property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    if (names.size() == 2) break;
    char* name = nullptr;
    (void)trapped(d, [&] { name = XGetAtomName(d, atom); });
    if (!name) continue;
    std::string text = name;
    XFree(name);
    constexpr std::string_view kPrefix = "_NET_WM_WINDOW_TYPE_";
    if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(text.substr(0, 64));
  }
  return {names.empty() ? "unknown" : names[0], names.size() > 1 ? names[1] : ""};
}

void visit(Display* d, Window w, int depth, json& list) {
  if (depth > kMaxDepth || list.size() >= kMaxEntries) return;
  auto [role, subrole] = roles_of(d, w);
  json entry{{"role", role}, {"subrole", subrole}, {"depth", depth}};
  if (const auto id = text_property(d, w, "WM_WINDOW_ROLE"); !id.empty())
    entry["identifier_hash"] = core::sha256_hex(id).substr(0, 16);
  list.push_back(std::move(entry));
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  int listed = 0;
  (void)trapped(d, [&] { listed = XQueryTree(d, w, &root, &parent, &children, &n); });
  if (!listed) return;
  for (unsigned int i = 0; i < n && i < kMaxChildren && list.size() <= kMaxEntries - 1; ++i)
    visit(d, children[i], depth + 1, list);
  if (children) XFree(children);
}

}  // namespace

bool window_observation_granted() {
  auto& s = state();
  if (s.display) return true;
  s.display = XOpenDisplay(nullptr);
  if (!s.display) return false;
  g_unix_fd_add(ConnectionNumber(s.display), G_IO_IN, on_readable, nullptr);
  return true;
}

void observe_meeting_windows(const std::vector<ProcessInfo>& apps) {
  auto& s = state();
  Display* d = s.display;
  if (!d) return;
  drain(d);
  std::set<int> meeting;
  for (const auto& app : apps) {
    meeting.insert(app.pid);
    if (s.observed.contains(app.pid)) continue;
    if (!s.root_subscribed) {
      if (const int code = trapped(d, [&] { XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask); }))
        s.errors[error_key(app.pid, ":window_created")] = code;
      else
        s.root_subscribed = true;
    }
    s.observed.insert(app.pid);
    size_t taken = 0;
    for (Window w : client_list(d)) {
      if (taken == kWindowsPerProcess) break;
      if (pid_of(d, w) != static_cast<unsigned long>(app.pid)) continue;
      ++taken;
      remember(d, w, app.pid);
    }
  }
  for (auto it = s.observed.begin(); it != s.observed.end();) {
    if (meeting.contains(*it)) {
      ++it;
      continue;
    }
    const int gone = *it;
    std::erase_if(s.windows, [&](const Remembered& r) { return r.pid == gone; });
    it = s.observed.erase(it);
  }
}

json remembered_meeting_windows(int pid, size_t limit) {
  auto& s = state();
  json out = json::array();
  for (const auto& r : s.windows) {
    if (out.size() >= limit) break;
    if (r.pid != pid) continue;
    json structure = json::array();
    if (s.display) visit(s.display, r.window, 0, structure);
    out.push_back({{"window_token", r.token}, {"structure", std::move(structure)}});
  }
  return out;
}

json destroyed_window_events() {
  json out = json::array();
  for (const auto& e : state().events) out.push_back(e);
  return out;
}

json window_observation_errors() {
  json out = json::object();
  for (const auto& [key, code] : state().errors) out[key] = code;
  return out;
}

}  // namespace capture
