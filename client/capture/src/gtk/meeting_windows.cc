// The meeting applications' windows as the accessibility bus shows them. One event listener per
// meeting process stands for its observer: window:create remembers a window of the process,
// window:destroy of a remembered window is its destruction. The bus delivers on the default main
// context, where the reports run too.
// The project's headers come first: Xlib defines Status as a macro.
#include "../meeting_windows.h"
#include "../meeting_structure.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace capture {

namespace {

using nlohmann::json;

constexpr size_t kWindowsPerProcess = 32;
constexpr size_t kEventLimit = 64;
// A meeting application that hangs must not hold the main loop for the library's default 800 ms
// on every element.
constexpr int kCallTimeoutMs = 200;

struct Remembered {
  std::string token;
  int pid = 0;
  AtspiAccessible* element = nullptr;  // one reference of ours
};

struct Observer {
  AtspiEventListener* listener = nullptr;
  bool destroy_subscribed = false;
  bool creation_heard = false;  // the process has sent a creation: it knows of the listener
};

struct State {
  enum class Bus { kUnopened, kOpen, kFailed } bus = Bus::kUnopened;
  Display* display = nullptr;  // only to read the bus address the session publishes on the root window
  bool display_tried = false;
  bool short_timeouts = false;
  std::map<int, Observer> observers;
  std::vector<Remembered> windows;  // in the order remembered
  std::deque<json> events;          // oldest first
  std::map<std::string, int> errors;
};

State& state() {  // main loop only
  static auto* s = new State();
  return *s;
}

std::string error_key(int pid, const char* suffix) { return std::to_string(pid) + suffix; }

// The bus's error code; -1 for a step that failed without one.
void record_error(int pid, const char* suffix, GError* error) {
  state().errors[error_key(pid, suffix)] = error ? error->code : -1;
  if (error) g_error_free(error);
}

// Two proxies are the same element when they name the same object of the same application.
bool same_element(AtspiAccessible* a, AtspiAccessible* b) {
  if (a == b) return true;
  const auto* x = ATSPI_OBJECT(a);
  const auto* y = ATSPI_OBJECT(b);
  return x->app && y->app && x->app->bus_name && y->app->bus_name && x->path && y->path &&
         std::string_view(x->app->bus_name) == y->app->bus_name && std::string_view(x->path) == y->path;
}

std::optional<int> pid_of(AtspiAccessible* element) {
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(element, &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return static_cast<int>(pid);
}

// The accessibility bus's address where the library itself looks for it: the environment, the
// root window's AT_SPI_BUS property, then the session bus's org.a11y.Bus. The session bus is asked
// only when one is running: GLib would otherwise launch one.
std::string bus_address() {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
  auto& s = state();
  if (!s.display_tried) {
    s.display_tried = true;
    s.display = XOpenDisplay(nullptr);
  }
  if (s.display) {
    const Atom atom = XInternAtom(s.display, "AT_SPI_BUS", False);
    Atom type;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string address;
    if (XGetWindowProperty(s.display, DefaultRootWindow(s.display), atom, 0, 4096, False, XA_STRING, &type, &format, &n,
                           &after, &data) == Success &&
        data && format == 8)
      address.assign(reinterpret_cast<const char*>(data), n);
    if (data) XFree(data);
    if (!address.empty()) return address;
  }
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!(session && *session) && !(runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)))
    return "";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return "";
  std::string address;
  if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                    nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                    kCallTimeoutMs, nullptr, nullptr)) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    if (text) address = text;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return address;
}

// Whether a bus answers at `address` now.
bool bus_answers(const std::string& address) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!c) return false;
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return true;
}

// The library gives up for good (and aborts on the next call) when it starts without a bus, so it
// is started only once one answers.
bool bus_open() {
  auto& s = state();
  if (s.bus == State::Bus::kFailed) return false;
  const std::string address = bus_address();
  if (address.empty() || !bus_answers(address)) return false;
  if (s.bus == State::Bus::kUnopened) {
    if (atspi_init() > 1) {
      s.bus = State::Bus::kFailed;
      return false;
    }
    s.bus = State::Bus::kOpen;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  GError* error = nullptr;
  (void)atspi_accessible_get_child_count(desktop, &error);
  g_object_unref(desktop);
  if (error) {
    g_error_free(error);
    return false;
  }
  // The bus starts its registry on the first question, in its own time; the short limit holds
  // from the first answer on.
  if (!s.short_timeouts) {
    atspi_set_timeout(kCallTimeoutMs, -1);
    s.short_timeouts = true;
  }
  return true;
}

void remember(AtspiAccessible* element, int pid) {
  auto& s = state();
  if (std::any_of(s.windows.begin(), s.windows.end(), [&](const Remembered& r) { return same_element(r.element, element); }))
    return;
  if (std::count_if(s.windows.begin(), s.windows.end(), [&](const Remembered& r) { return r.pid == pid; }) >=
      static_cast<std::ptrdiff_t>(kWindowsPerProcess))
    return;
  std::string token = new_token();
  auto it = s.observers.find(pid);
  if (it == s.observers.end()) return;
  if (!it->second.destroy_subscribed) {
    GError* error = nullptr;
    if (!atspi_event_listener_register(it->second.listener, "window:destroy", &error)) {
      record_error(pid, ":window_destroyed", error);
      return;
    }
    it->second.destroy_subscribed = true;
  }
  s.windows.push_back({std::move(token), pid, static_cast<AtspiAccessible*>(g_object_ref(element))});
}

void on_destroyed(AtspiAccessible* element) {
  auto& s = state();
  auto it = std::find_if(s.windows.begin(), s.windows.end(),
                         [&](const Remembered& r) { return same_element(r.element, element); });
  if (it == s.windows.end()) return;
  s.events.push_back({{"event", "window_destroyed"},
                      {"pid", it->pid},
                      {"window_token", it->token},
                      {"call_identity_verified", false}});
  g_object_unref(it->element);
  s.windows.erase(it);
  while (s.events.size() > kEventLimit) s.events.pop_front();
}

// The listener of one process: the bus sends every application's window events to each listener.
void on_window_event(AtspiEvent* event, void* data) {
  const int pid = GPOINTER_TO_INT(data);
  if (event->source && event->type) {
    const std::string_view type = event->type;
    if (type == "window:create") {
      if (pid_of(event->source) == pid) {
        if (auto it = state().observers.find(pid); it != state().observers.end()) it->second.creation_heard = true;
        remember(event->source, pid);
      }
    } else if (type == "window:destroy") {
      on_destroyed(event->source);
    }
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// The applications the process shows on the bus (a toolkit each); none before its toolkit has
// registered there, or when it keeps its accessibility off.
std::vector<AtspiAccessible*> applications_of(int pid) {
  std::vector<AtspiAccessible*> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (pid_of(app) == pid)
      out.push_back(app);
    else
      g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

// The top-level windows of applications: their children on the bus.
std::vector<AtspiAccessible*> windows_of(const std::vector<AtspiAccessible*>& apps) {
  std::vector<AtspiAccessible*> out;
  for (AtspiAccessible* app : apps) {
    const gint n = atspi_accessible_get_child_count(app, nullptr);
    for (gint j = 0; j < n && out.size() < kWindowsPerProcess; ++j)
      if (AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr)) out.push_back(w);
  }
  return out;
}

void drop_observer(int pid, Observer& o) {
  (void)atspi_event_listener_deregister(o.listener, "window:create", nullptr);
  if (o.destroy_subscribed) (void)atspi_event_listener_deregister(o.listener, "window:destroy", nullptr);
  g_object_unref(o.listener);
  auto& windows = state().windows;
  for (auto& r : windows)
    if (r.pid == pid) g_object_unref(r.element);
  std::erase_if(windows, [&](const Remembered& r) { return r.pid == pid; });
}

// An element of the bus as the structure walk reads it.
class BusElement final : public AccessibleElement {
 public:
  explicit BusElement(AtspiAccessible* element) : element_(element) {}  // takes a reference
  ~BusElement() override { g_object_unref(element_); }
  BusElement(const BusElement&) = delete;
  BusElement& operator=(const BusElement&) = delete;

  std::optional<std::string> role() override {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_role_name(element_, &error);
    return taken(name, error);
  }
  // The bus has no subroles.
  std::optional<std::string> subrole() override { return std::nullopt; }
  bool is_control() override {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element_, &error);
    if (error) {
      g_error_free(error);
      return false;
    }
    // A two-state button (a mute toggle, and the menu button of most toolkits) is a toggle button here.
    return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_CHECK_BOX ||
           role == ATSPI_ROLE_PUSH_BUTTON_MENU;
  }
  std::optional<std::string> identifier() override {
    GError* error = nullptr;
    gchar* id = atspi_accessible_get_accessible_id(element_, &error);
    return taken(id, error);
  }
  std::optional<std::string> title() override {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(element_, &error);
    return taken(name, error);
  }
  std::vector<std::unique_ptr<AccessibleElement>> children(size_t limit) override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    GError* error = nullptr;
    const gint n = atspi_accessible_get_child_count(element_, &error);
    if (error) {
      g_error_free(error);
      return out;
    }
    for (gint i = 0; i < n && out.size() < limit; ++i)
      if (AtspiAccessible* c = atspi_accessible_get_child_at_index(element_, i, nullptr))
        out.push_back(std::make_unique<BusElement>(c));
    return out;
  }

 private:
  static std::optional<std::string> taken(gchar* text, GError* error) {
    if (error) g_error_free(error);
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
  }

  AtspiAccessible* element_;
};

}  // namespace

bool window_observation_granted() { return bus_open(); }

void observe_meeting_windows(const std::vector<ProcessInfo>& apps) {
  auto& s = state();
  if (s.bus != State::Bus::kOpen) return;
  std::set<int> meeting;
  for (const auto& app : apps) {
    meeting.insert(app.pid);
    auto observer = s.observers.find(app.pid);
    if (observer != s.observers.end() && observer->second.creation_heard) continue;
    // A process with no application on the bus cannot be observed yet; the next report tries again.
    const auto elements = applications_of(app.pid);
    if (observer == s.observers.end()) {
      AtspiEventListener* listener =
          elements.empty() ? nullptr : atspi_event_listener_new(on_window_event, GINT_TO_POINTER(app.pid), nullptr);
      if (!listener) {
        record_error(app.pid, ":observer", nullptr);
        for (AtspiAccessible* e : elements) g_object_unref(e);
        continue;
      }
      // The application hears of the two in this order: once it sends creations, it sends
      // destructions too.
      GError* error = nullptr;
      const bool destroy = atspi_event_listener_register(listener, "window:destroy", &error);
      if (!destroy) record_error(app.pid, ":window_destroyed", error);
      error = nullptr;
      if (!atspi_event_listener_register(listener, "window:create", &error)) record_error(app.pid, ":window_created", error);
      s.observers[app.pid] = {listener, destroy, false};
    }
    // An application sends no creation before it has heard of the listener, in its own time: until
    // it has sent one, each report takes the windows it shows, so none opened meanwhile is missed.
    for (AtspiAccessible* w : windows_of(elements)) {
      remember(w, app.pid);
      g_object_unref(w);
    }
    for (AtspiAccessible* e : elements) g_object_unref(e);
  }
  for (auto it = s.observers.begin(); it != s.observers.end();) {
    if (meeting.contains(it->first)) {
      ++it;
      continue;
    }
    drop_observer(it->first, it->second);
    it = s.observers.erase(it);
  }
}

json remembered_meeting_windows(int pid, size_t limit) {
  auto& s = state();
  json out = json::array();
  for (const auto& r : s.windows) {
    if (out.size() >= limit) break;
    if (r.pid != pid) continue;
    BusElement window(static_cast<AtspiAccessible*>(g_object_ref(r.element)));
    out.push_back({{"window_token", r.token}, {"structure", meeting_control_metadata(window)}});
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
