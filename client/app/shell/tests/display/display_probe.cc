// A small program around the real GtkShell, run by the display tests under Xvfb.
//
//   shell_display_probe page <out-dir>   shows an app page that calls commands, gets replies, an
//                                        event and channel messages, then writes <out-dir>/report.json
//                                        and a screenshot <out-dir>/screenshot.png, and exits 0
//   shell_display_probe wait <out-dir>   shows the page, writes <out-dir>/ready, runs until SIGTERM
//   shell_display_probe notify <out-dir> serves a fake notification server on the session bus,
//                                        sends a notification, waits for its action, writes report.json
//   shell_display_probe deferred <out-dir> keeps the main window hidden while its page loads, beside
//                                        a hidden second window; shows main; writes which pages the
//                                        shell asked for, and how many web processes ran, at each
//                                        step to report.json
//   shell_display_probe beside <out-dir> runs work beside the hidden main window's page load, the
//                                        page calling a command and a termination signal coming
//                                        meanwhile; writes the order things happened in to report.json
//   shell_display_probe tray-host <out-dir> serves a panel's host on the session bus and updates the
//                                        tray as a recording does; writes what the host saw to report.json
//   shell_display_probe tray-host-late <out-dir> the same, the tray's first own bus lookup never
//                                        answered (it sees the host before it has a connection)
// Exit codes: 0 done, 2 usage or start failure, 3 timed out.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <csignal>
#include <dlfcn.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json.h"
#include "shell/page_bridge.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "testing/time_scale.h"

int viewable_windows_titled(const std::string& title);  // viewable_windows.cc

// When set, the next asynchronous session-bus lookup in this process is never answered: on a busy
// machine the tray's lookup can come back only after its watch on the panel's host has answered.
static std::atomic<bool> hold_next_bus_lookup{false};

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (hold_next_bus_lookup.exchange(false)) return;
  real(type, cancellable, callback, data);
}

namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe loading</title>
<style>
  body { margin: 0; background: #1f6f5c; color: #fff; font: 28px sans-serif; }
  h1 { margin: 40px; } .bar { height: 120px; background: repeating-linear-gradient(90deg, #f3c623 0 60px, #c2185b 60px 120px); }
</style></head>
<body><h1>Vesperlyn shell probe</h1><div class="bar"></div><p id="status">starting</p>
<script>
(async () => {
  const V = window.__VESPERLYN__;
  const report = { has_api: !!V };
  const status = (t) => { document.getElementById('status').textContent = t; };
  try {
    await V.invoke('probe_start_blank', {});
    location.href = 'https://example.com/';
    await new Promise((resolve) => setTimeout(resolve, 300));
    report.stayed = location.href;
    const event = new Promise((resolve) => V.listen('probe-event', resolve));
    const messages = [];
    const ch = V.channel((m) => messages.push(m));
    report.reply = await V.invoke('probe_echo', { text: 'hello', progress: ch });
    report.event = await event;
    report.channel = messages;
    try { await V.invoke('probe_nope', {}); report.unknown = 'resolved'; } catch (e) { report.unknown = e; }
    try { await V.invoke('probe_drop', {}); report.dropped = 'resolved'; } catch (e) { report.dropped = e; }
    // A text cut through an emoji, and messages the shell cannot read: every call is answered.
    report.cut = await V.invoke('probe_echo', { text: '\uD83D\uDE00'.slice(0, 1) + 'x', progress: V.channel(() => {}) });
    try { await V.invoke('', {}); report.unnamed = 'resolved'; } catch (e) { report.unnamed = e; }
    let deep = 0;
    for (let i = 0; i < 200; i++) deep = [deep];
    try { await V.invoke('probe_echo', { text: deep }); report.too_deep = 'resolved'; } catch (e) { report.too_deep = e; }
    try { eval('1'); report.eval_blocked = false; } catch (e) { report.eval_blocked = true; }
    report.bridge_version = await V.shell('app', 'version', {});
    report.bridge_size = await V.shell('window', 'inner_size', {});
    try { await V.shell('window', 'hide', {}); report.bridge_refused = 'resolved'; } catch (e) { report.bridge_refused = e; }
    // A dialog given only a name opens in the person's documents the first time, then where the last save went.
    report.bridge_first = await V.shell('dialog', 'save', { title: 'Export first', defaultPath: 'first.md' });
    report.bridge_saved = await V.shell('dialog', 'save', { title: 'Export notes', defaultPath: '/nowhere/notes.md' });
    report.bridge_again = await V.shell('dialog', 'save', { title: 'Export again', defaultPath: 'again.md' });
    report.popup_blocked = window.open('https://example.com/') === null;
    status('reply ' + JSON.stringify(report.reply));
  } catch (e) {
    report.error = String(e);
  }
  document.title = 'probe done';
  await V.invoke('probe_report', report);
})();
</script></body></html>)HTML";

// Calls a command, then fetches a file: once the fetch is served the call has gone out.
constexpr const char* kBesidePage = R"HTML(<!doctype html><title>beside</title><script>
window.__VESPERLYN__.invoke('probe_beside', {});
fetch('/called');
</script>)HTML";

struct Probe {
  std::string mode;
  std::filesystem::path out;
  shell::Shell* shell = nullptr;
  shell::Json report;
  std::vector<std::string> handled_windows;
  std::vector<std::string> window_events;  // "<label>:<kind>" for close requests and destruction
  int blank_close_requests = 0;
  int blank_polls = 0;
  std::vector<std::thread> workers;
  std::atomic<bool> worker_title_set{false};
  std::shared_ptr<shell::Window> blank;
  std::vector<std::string> requested;  // scheme paths, in order (main thread)
  int polls = 0;
  std::vector<std::string> sequence;   // what happened, in order (main thread)
  std::atomic<bool> page_called{false};  // the page's call has gone out (its next fetch was served)
};

void finish(Probe* p);

// The web processes below this program (each web view starts its own, directly or through the
// sandbox's launcher).
int web_processes() {
  std::map<long, std::pair<long, std::string>> procs;  // pid -> parent, name
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &parent) != 2) continue;
    procs[std::atol(line.c_str())] = {parent, line.substr(open + 1, close - open - 1)};
  }
  const long self = ::getpid();
  int n = 0;
  for (const auto& [pid, info] : procs) {
    if (!info.second.starts_with("WebKitWebProces")) continue;
    for (long up = info.first, hops = 0; up > 1 && hops < 16; ++hops) {
      if (up == self) { ++n; break; }
      auto it = procs.find(up);
      if (it == procs.end()) break;
      up = it->second.first;
    }
  }
  return n;
}

bool requested(const Probe& p, const std::string& path) {
  return std::ranges::find(p.requested, path) != p.requested.end();
}

// Polls (up to 10 s) until `path` was asked for, then records the answer under `key` and goes on.
void await_request(Probe* p, std::string path, std::string key, std::function<void()> next) {
  p->polls = 0;
  vtest::probe::every(50ms, [p, path, key, next] {
    if (!requested(*p, path) && ++p->polls < 200) return true;
    p->report[key] = requested(*p, path);
    next();
    return false;
  });
}

// The hidden main window's page loads; the hidden second window created beside it waits until a
// window shows; one created after that loads at once.
void run_deferred(Probe* p) {
  shell::WindowConfig aux;
  aux.label = "aux";
  aux.url = "app://localhost/aux.html";
  aux.visible = false;
  p->report["aux_created"] = p->shell->create_window(aux).has_value();
  // The program sends its events to every window, waiting ones too: a script run in a view starts
  // its web process, so a waiting window must have no view to run it in.
  (void)p->shell->emit("probe-ping", shell::Json::object());
  await_request(p, "/main.html", "main_loaded", [p] {
    // Time enough for a load that was not held back to have reached the scheme.
    vtest::probe::after(1500ms, [p] {
      p->report["aux_loaded_while_hidden"] = requested(*p, "/aux.html");
      p->report["web_processes_while_hidden"] = web_processes();
      auto w = p->shell->window("aux");
      p->report["aux_url"] = w ? w->current_url() : "";
      auto main = p->shell->window("main");
      p->report["main_shown"] = main && main->show().has_value();
      await_request(p, "/aux.html", "aux_loaded_after_show", [p] {
        p->report["web_processes_after_show"] = web_processes();
        shell::WindowConfig late;
        late.label = "late";
        late.url = "app://localhost/late.html";
        late.visible = false;
        p->report["late_created"] = p->shell->create_window(late).has_value();
        await_request(p, "/late.html", "late_loaded", [p] {
          p->report["requested"] = p->requested;
          finish(p);
        });
      });
    });
  });
}

// Work beside the page load: it waits for the page to have loaded and called a command (which a
// blocked main loop would never let it do), posts a task and signals a quit meanwhile; none of
// them may reach the program before the work has returned.
void run_beside(Probe* p) {
  p->shell->run_beside_page_loads([p] {
    for (int i = 0; i < 2000 && !p->page_called.load(); ++i) std::this_thread::sleep_for(10ms);
    p->shell->post_main([p] { p->sequence.push_back("posted task"); });
    ::kill(::getpid(), SIGTERM);
    // The signal reaches the main loop meanwhile.
    std::this_thread::sleep_for(300ms);
  });
  p->sequence.push_back("work returned");
}

// How often the default icon theme's search path holds the tray image's folder.
int tray_folder_in_search_path() {
  const std::string dir =
      (std::filesystem::path(g_get_user_runtime_dir()) / ("vesperlyn-tray-" + std::to_string(::getpid()))).string();
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
  int seen = 0;
  for (gint i = 0; i < count; ++i) seen += dir == paths[i] ? 1 : 0;
  g_strfreev(paths);
  return seen;
}

// The status icon's windows, waiting to be embedded in a tray.
int status_icon_windows() {
  // By name: the toolkit's X11 header would bring Xlib's macros into this file.
  const GType plug = g_type_from_name("GtkPlug");
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t != nullptr; t = t->next)
    if (plug != 0 && G_TYPE_CHECK_INSTANCE_TYPE(t->data, plug)) ++count;
  g_list_free(toplevels);
  return count;
}

shell::TrayConfig probe_tray(int second) {
  shell::TrayConfig tray;
  tray.id = "recording";
  tray.tooltip = "Vesperlyn";
  tray.icon_name = "audio-input-microphone";
  tray.label = "\u25CF 00:0" + std::to_string(second);
  tray.image = shell::WindowIcon{22, 22, std::vector<uint8_t>(22 * 22 * 4, 0xff)};
  tray.menu.items = {shell::MenuItem{shell::MenuItem::Kind::Action, "open", "Open"}};
  return tray;
}

// The tray as the program keeps it: its own image, set again from a worker at every change of its
// label, on a session bus where no StatusNotifier host runs, so the indicator falls back to a status
// icon of its own, which looks for the image's folder in the icon theme. The folder is there as the
// tray is set, before the main loop turns again, and still once when that icon has come.
void run_tray(Probe* p) {
  const auto first = p->shell->set_tray(probe_tray(0));
  p->report["tray_error"] = first ? "" : first.error().message;
  p->report["tray_folder_when_set"] = tray_folder_in_search_path();
  p->workers.emplace_back([p] {
    for (int i = 1; i < 5; ++i) {
      std::this_thread::sleep_for(100ms);
      if (const auto set = p->shell->set_tray(probe_tray(i)); !set)
        p->shell->post_main([p, message = set.error().message] { p->report["tray_error"] = message; });
    }
    // The indicator's fallback comes a moment after it found no host.
    p->shell->post_main([p] {
      vtest::probe::after(1500ms, [p] {
        p->report["tray_folder_later"] = tray_folder_in_search_path();
        // A second start asks us forward: the status icon's own window, titled as the tray is,
        // belongs in a tray (here there is none), never on the desktop as a window of its own.
        p->report["status_icon_windows"] = status_icon_windows();
        p->report["shown_titled_as_tray_before"] = viewable_windows_titled("Vesperlyn");
        p->shell->activate();
        p->shell->post_main([p] {
          // What the activation asked of the X server has reached it.
          gdk_display_sync(gdk_display_get_default());
          p->report["shown_titled_as_tray_after"] = viewable_windows_titled("Vesperlyn");
          auto main = p->shell->window("main");
          p->report["main_visible_after_activate"] = main && main->is_visible().value_or(false);
          finish(p);
        });
      });
    });
  });
}

// The user answers the page's save dialogs: "Export notes" with the file "export.md" in the output
// folder; the others, given a name alone, are read for the folder they open in and cancelled.
bool answer_save_dialog(Probe& probe) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* chooser = nullptr;
  for (GList* t = toplevels; t != nullptr; t = t->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
        !g_object_get_data(G_OBJECT(t->data), "probe-answered"))
      chooser = GTK_WIDGET(t->data);
  g_list_free(toplevels);
  if (chooser == nullptr) return true;
  g_object_set_data(G_OBJECT(chooser), "probe-answered", GINT_TO_POINTER(1));
  const std::string title = gtk_window_get_title(GTK_WINDOW(chooser));
  if (title != "Export notes") {
    // The chooser takes its folder in asynchronously: read once it names one.
    g_object_ref(chooser);
    vtest::probe::every(50ms, [&probe, chooser, key = title == "Export first" ? "first_dialog_folder" : "again_dialog_folder"] {
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      if (!folder) return true;
      probe.report[key] = folder;
      g_free(folder);
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      g_object_unref(chooser);
      return false;
    });
    return title != "Export again";
  }
  probe.report["save_dialog_title"] = title;
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(chooser));
  auto main = probe.shell->window("main");
  auto handle = main ? main->native_handle() : core::Result<void*>(core::fail("no main"));
  probe.report["save_dialog_on_main"] = handle && parent == static_cast<GtkWindow*>(*handle);
  probe.report["save_dialog_name"] = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), probe.out.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "export.md");
  // The chooser takes the folder in asynchronously; accept once it names the file, as a user would.
  const std::string wanted = (probe.out / "export.md").string();
  g_object_ref(chooser);
  vtest::probe::every(50ms, [chooser, wanted] {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool ready = name != nullptr && wanted == name;
    g_free(name);
    if (!ready) return true;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    g_object_unref(chooser);
    return false;
  });
  return true;
}

int count_colours(GdkPixbuf* pixbuf, std::set<uint32_t>& colours) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
      if (colours.size() > 1000) return 1000;
    }
  return static_cast<int>(colours.size());
}

// The whole screen, from the X root window.
void screenshot(Probe& probe) {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (pixbuf == nullptr) {
    probe.report["screenshot_error"] = "no pixels from the root window";
    return;
  }
  std::set<uint32_t> colours;
  probe.report["screenshot_colours"] = count_colours(pixbuf, colours);
  probe.report["screenshot_size"] = shell::Json::array({w, h});
  const auto file = probe.out / "screenshot.png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    probe.report["screenshot_error"] = error != nullptr ? error->message : "save failed";
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(pixbuf);
}

// The page title of a window's web view (the window holds a box with the view in it).
std::string web_view_title(const std::shared_ptr<shell::Window>& w) {
  if (!w) return "";
  auto handle = w->native_handle();
  if (!handle) return "";
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(*handle));
  std::string title;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* c = children; c != nullptr; c = c->next)
    if (WEBKIT_IS_WEB_VIEW(c->data)) {
      const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(c->data));
      title = t != nullptr ? t : "";
    }
  g_list_free(children);
  return title;
}

// The empty page tries a command; it must be refused before any handler sees it.
void try_from_blank(shell::Shell& sh) {
  if (auto blank = sh.window("blank"))
    (void)blank->eval("window.__VESPERLYN__.invoke('probe_echo', {}).then(() => { document.title = 'resolved'; },"
                      " (e) => { document.title = 'refused: ' + e; });");
}

void close_blank_and_finish(Probe* p);

// Waits (up to 5 s) for the empty page's answer; the page may still be loading at first.
bool await_blank_title(Probe* p) {
  const auto title = web_view_title(p->shell->window("blank"));
  if (title.empty() && ++p->blank_polls < 50) {
    try_from_blank(*p->shell);
    return true;
  }
  p->report["blank_title"] = title;
  close_blank_and_finish(p);
  return false;
}

void finish(Probe* p) {
  p->report["window_events"] = p->window_events;
  p->report["worker_title_set"] = p->worker_title_set.load();
  vtest::probe::finish(*p->shell, p->out, p->report);
}

// The user closes the empty window twice (a close goes through the event queue): the handler keeps
// it the first time only.
void close_blank_and_finish(Probe* p) {
  p->blank = p->shell->window("blank");
  auto handle = p->blank ? p->blank->native_handle() : core::Result<void*>(core::fail("no blank window"));
  if (!handle) return finish(p);
  gtk_window_close(GTK_WINDOW(*handle));
  vtest::probe::after(200ms, [p] {
    p->report["blank_kept"] = p->shell->window("blank") != nullptr;
    if (auto again = p->blank->native_handle()) gtk_window_close(GTK_WINDOW(*again));
    vtest::probe::after(200ms, [p] {
      p->report["blank_gone"] = p->shell->window("blank") == nullptr;
      p->report["blank_closed_after"] = !p->blank->is_visible().has_value();
      auto hidden = p->shell->window("hidden");
      p->report["hidden_after_activate"] = hidden ? hidden->is_visible().value_or(true) : true;
      finish(p);
    });
  });
}

// --- a fake org.freedesktop.Notifications on its own connection and thread

constexpr const char* kNotificationsXml = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

// A service of the test's own on a connection of its own to the session bus, served by a thread
// with its own main context: what it sees of this program arrives as any peer's would.
struct BusPeer {
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::mutex mu;

  virtual ~BusPeer() = default;
  // Registers the peer's objects and asks for its name, on the peer's thread.
  virtual void serve(GDBusConnection* conn) = 0;

  static void on_acquired(GDBusConnection*, const char*, gpointer data) { static_cast<BusPeer*>(data)->ready = true; }
  static void on_lost(GDBusConnection*, const char*, gpointer data) { static_cast<BusPeer*>(data)->failed = true; }
  void own(GDBusConnection* conn, const char* name) {
    g_bus_own_name_on_connection(conn, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, on_lost, this, nullptr);
  }

  // Starts the peer and waits until it owns its name; false when it could not.
  bool start(std::string address) {
    thread = std::thread([this, address] {
      context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop = g_main_loop_new(context, FALSE);
      GError* error = nullptr;
      bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus == nullptr) {
        failed = true;
      } else {
        serve(bus);
        g_main_loop_run(loop);
        g_object_unref(bus);
      }
      if (error != nullptr) g_error_free(error);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 * vtest::kTimeScale);
    while (!ready && !failed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready;
  }

  void stop() {
    if (!thread.joinable()) return;
    while (loop == nullptr && !failed) std::this_thread::yield();
    if (loop != nullptr) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
    }
    thread.join();
  }
};

struct FakeServer : BusPeer {
  shell::Json received;  // guarded by mu: what Notify got

  static void on_call(GDBusConnection* conn, const char*, const char* path, const char* iface, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    if (std::string(method) != "Notify") return;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    shell::Json acts = shell::Json::array();
    const char* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) acts.push_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mu);
      self->received = shell::Json{{"app", app}, {"summary", summary}, {"body", body}, {"actions", acts}};
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    // The user clicks the first action button.
    const std::string first = acts.empty() ? "default" : acts[0].get<std::string>();
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, "ActionInvoked", g_variant_new("(us)", 7u, first.c_str()),
                                  nullptr);
  }

  void serve(GDBusConnection* conn) override {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    own(conn, "org.freedesktop.Notifications");
  }
};

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// A panel's host as a desktop runs it: the watcher the indicator registers with, counting every
// registration and every signal the indicator's item and menu send.
struct FakeTrayHost : BusPeer {
  // Kept by sender from the start: the item's first signals can come before it registers.
  std::map<std::string, std::map<std::string, int>> signals;  // guarded by mu: member -> how many came
  std::map<std::string, std::vector<std::string>> labels;     // guarded by mu: labels announced, in order
  // The menu's layout revisions announced, in order. The menu library can announce the layout it
  // already has again, late on a busy machine; only a higher revision is a new layout.
  std::map<std::string, std::vector<guint32>> layouts;  // guarded by mu
  int registrations = 0;                                // guarded by mu
  std::string item_sender;                              // guarded by mu
  std::string item_path;                                // guarded by mu: the object the item registered

  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* item = nullptr;
      g_variant_get(params, "(&s)", &item);
      std::lock_guard lock(self->mu);
      ++self->registrations;
      self->item_sender = sender ? sender : "";
      self->item_path = item != nullptr && item[0] == '/' ? item : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer) {
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
  static void on_signal(GDBusConnection*, const char* sender, const char*, const char* iface, const char* member,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<FakeTrayHost*>(data);
    if (iface != nullptr && std::string(iface) == "org.freedesktop.DBus") return;
    if (sender == nullptr) return;
    std::lock_guard lock(self->mu);
    ++self->signals[sender][member];
    if (std::string(member) == "XAyatanaNewLabel" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
      const char* label = nullptr;
      g_variant_get(params, "(&s&s)", &label, nullptr);
      self->labels[sender].emplace_back(label);
    }
    if (std::string(member) == "LayoutUpdated" && g_variant_is_of_type(params, G_VARIANT_TYPE("(ui)"))) {
      guint32 revision = 0;
      g_variant_get(params, "(ui)", &revision, nullptr);
      self->layouts[sender].push_back(revision);
    }
  }

  void serve(GDBusConnection* conn) override {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    g_dbus_connection_signal_subscribe(conn, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, this, nullptr);
    own(conn, "org.kde.StatusNotifierWatcher");
  }

  // Whether `label` has been announced; the counts of everything up to now.
  bool announced(const std::string& label) {
    std::lock_guard lock(mu);
    const auto& said = labels[item_sender];
    return std::find(said.begin(), said.end(), label) != said.end();
  }
  bool registered() {
    std::lock_guard lock(mu);
    return registrations > 0;
  }
  shell::Json announced_labels() {
    std::lock_guard lock(mu);
    return labels[item_sender];
  }
  // The counts of everything up to now; with `newer_than`, LayoutUpdated counts only the layouts
  // of a higher revision than that.
  shell::Json counts(std::optional<guint32> newer_than = std::nullopt) {
    std::lock_guard lock(mu);
    shell::Json out = shell::Json::object();
    for (const auto& [name, n] : signals[item_sender]) out[name] = n;
    if (newer_than) {
      const auto& revisions = layouts[item_sender];
      out["LayoutUpdated"] = std::count_if(revisions.begin(), revisions.end(), [&](guint32 r) { return r > *newer_than; });
    }
    out["registrations"] = registrations;
    return out;
  }
  // The item's menu as the host reads it now, over the bus: its revision and the ids of its top
  // items; nothing when it could not be read.
  struct Layout {
    guint32 revision = 0;
    std::vector<gint32> ids;
    std::string sender, path;
  };
  std::optional<guint32> menu_revision() {
    auto read = menu_layout();
    if (!read) return std::nullopt;
    return read->revision;
  }
  // A press of the menu item `id` as the host sends it; the menu's error text, "" when taken.
  std::string click(const Layout& layout, gint32 id) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, layout.sender.c_str(), layout.path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), guint32{0}), nullptr, G_DBUS_CALL_FLAGS_NONE,
        30000 * vtest::kTimeScale, nullptr, &error);
    if (answer == nullptr) {
      std::string text = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return text;
    }
    g_variant_unref(answer);
    return "";
  }
  std::optional<Layout> menu_layout() {
    std::string sender, path;
    {
      std::lock_guard lock(mu);
      sender = item_sender;
      path = item_path;
    }
    if (sender.empty()) return std::nullopt;
    const int timeout_ms = 30000 * vtest::kTimeScale;
    GError* error = nullptr;
    GVariant* menu = g_dbus_connection_call_sync(
        bus, sender.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms, nullptr, &error);
    if (menu == nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    const std::string menu_path = g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(boxed, nullptr) : "";
    g_variant_unref(boxed);
    g_variant_unref(menu);
    if (menu_path.empty()) return std::nullopt;
    const char* const all_properties[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        bus, sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, 1, all_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (layout == nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    Layout out;
    out.sender = sender;
    out.path = menu_path;
    if (g_variant_is_of_type(layout, G_VARIANT_TYPE("(u(ia{sv}av))"))) {
      GVariant* root = nullptr;
      g_variant_get(layout, "(u@(ia{sv}av))", &out.revision, &root);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed_child = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed_child);
        if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) {
          GVariant* id = g_variant_get_child_value(child, 0);
          out.ids.push_back(g_variant_get_int32(id));
          g_variant_unref(id);
        }
        g_variant_unref(child);
        g_variant_unref(boxed_child);
      }
      g_variant_unref(children);
      g_variant_unref(root);
    }
    g_variant_unref(layout);
    return out;
  }
};

// Waits on a worker until `done` or `deadline`: what the host sees arrives over the bus. The waits
// of one walk share a deadline inside the probe's own limit, so its report is always written.
bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

shell::Json counts_since(const shell::Json& before, const shell::Json& after) {
  shell::Json out = shell::Json::object();
  for (auto it = after.begin(); it != after.end(); ++it) {
    const int was = before.contains(it.key()) ? before[it.key()].get<int>() : 0;
    if (it.value().get<int>() != was) out[it.key()] = it.value().get<int>() - was;
  }
  return out;
}

// The tray while recording, with a panel host on the bus: the label changes every second and
// nothing else does, then the menu's items change once.
void run_tray_host(Probe* p, FakeTrayHost* host, bool late_bus) {
  // As the program sets it while recording: the clock in the label and in the tooltip, the title
  // without it.
  auto tray = [](const std::string& label, const std::string& open, bool more = false) {
    shell::TrayConfig t = probe_tray(0);
    t.label = label;
    t.tooltip = "Vesperlyn \u2014 Recording \u00b7 " + label;
    t.title = "Vesperlyn \u2014 Recording";
    t.menu.items = {shell::MenuItem{shell::MenuItem::Kind::Action, "open", open},
                    shell::MenuItem{shell::MenuItem::Kind::Action, "stop", "Stop"}};
    if (more) t.menu.items.push_back(shell::MenuItem{shell::MenuItem::Kind::Action, "quit", "Quit"});
    return t;
  };
  auto pressed = std::make_shared<std::atomic<int>>(0);  // presses of "open" that reached the shell
  p->shell->set_menu_handler([pressed](const std::string& id) {
    if (id == "open") ++*pressed;
  });
  hold_next_bus_lookup = late_bus;
  const auto first = p->shell->set_tray(tray("start", "Open"));
  p->report["bus_lookup_held"] = late_bus && !hold_next_bus_lookup.exchange(false);
  p->report["tray_error"] = first ? "" : first.error().message;
  // Three quarters of the probe's limit (the watchdog's minute), the rest for starting and reporting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45 * vtest::kTimeScale);
  p->workers.emplace_back([p, host, tray, deadline, pressed] {
    shell::Json result = shell::Json::object();
    result["registered"] = wait_until(deadline, [host] { return host->registered(); });
    (void)p->shell->set_tray(tray("mark", "Open"));
    result["marked"] = wait_until(deadline, [host] { return host->announced("mark"); });
    // The menu's layouts are counted from the revision it has now.
    const auto revision = host->menu_revision();
    result["menu_read"] = revision.has_value();
    const shell::Json before = host->counts(revision);
    for (int i = 1; i <= 5; ++i) (void)p->shell->set_tray(tray("0:00:0" + std::to_string(i), "Open"));
    result["labels_seen"] = wait_until(deadline, [host] { return host->announced("0:00:05"); });
    result["label_updates"] = counts_since(before, host->counts(revision));
    const auto relabelled = host->menu_layout();
    result["menu_kept"] = relabelled.has_value() && relabelled->revision == revision;
    // A new language relabels the items: the host, still holding the ids it read, is heard.
    (void)p->shell->set_tray(tray("0:00:06", "Open window"));
    result["relabel_seen"] = wait_until(deadline, [host] { return host->announced("0:00:06"); });
    const auto after = host->menu_layout();
    result["ids_kept"] = relabelled && after && !relabelled->ids.empty() && after->ids == relabelled->ids;
    result["old_id_press"] = relabelled && !relabelled->ids.empty() ? host->click(*relabelled, relabelled->ids[0]) : "no ids";
    result["old_id_pressed"] = wait_until(deadline, [pressed] { return pressed->load() > 0; });
    // Another item is a new layout, which reaches the host.
    (void)p->shell->set_tray(tray("0:00:07", "Open window", true));
    result["menu_seen"] = wait_until(deadline, [host, after] {
      return after && host->counts(after->revision).value("LayoutUpdated", 0) > 0 && host->announced("0:00:07");
    });
    // Everything the host heard, for a report that says what did and did not come.
    result["heard"] = host->counts();
    result["labels"] = host->announced_labels();
    result["past_deadline"] = std::chrono::steady_clock::now() >= deadline;
    p->shell->post_main([p, result] {
      p->report["tray_host"] = result;
      finish(p);
    });
  });
}

bool handle(Probe& probe, shell::CommandRequest request) {
  auto& sh = *probe.shell;
  probe.handled_windows.push_back(request.window_label);
  if (request.name == "probe_echo") {
    // Answered from a worker thread, as command handlers do: every call hops to the main thread.
    probe.workers.emplace_back([&sh, request = std::move(request), &probe] {
      auto ch = request.channel(request.args["progress"]);
      if (ch) {
        (void)ch->send(shell::Json{{"step", 1}});
        (void)ch->send(shell::Json{{"step", 2}});
      }
      (void)sh.emit("probe-event", shell::Json{{"from", "shell"}, {"window", request.window_label}});
      if (auto w = sh.window("main")) probe.worker_title_set = w->set_title("Vesperlyn probe (worker)").has_value();
      request.reply->resolve(core::json::write_compact(shell::Json{{"echo", request.args["text"]}}));
    });
    return true;
  }
  if (request.name == "probe_drop") return true;  // the reply is dropped unanswered
  if (request.name == "probe_beside") {
    probe.sequence.push_back("page call");
    request.reply->resolve("null");
    return true;
  }
  if (request.name == "probe_start_blank") {
    try_from_blank(sh);
    request.reply->resolve("null");
    return true;
  }
  if (request.name == "probe_report") {
    if (probe.mode != "page") {
      request.reply->resolve("null");
      return true;
    }
    probe.report["page"] = request.args;
    probe.report["handled_windows"] = probe.handled_windows;
    auto w = sh.window("main");
    probe.report["url"] = w ? w->current_url() : "";
    // Global shortcut grabs on this X server.
    auto first = sh.register_shortcut("CmdOrCtrl+Shift+F12", [](bool) {});
    auto again = sh.register_shortcut("Ctrl+Shift+F12", [](bool) {});
    probe.report["shortcut_registered"] = first.has_value();
    probe.report["shortcut_duplicate_refused"] = !again.has_value();
    probe.report["shortcut_unregistered"] = sh.unregister_all_shortcuts().has_value();
    probe.report["clipboard"] = sh.clipboard_write_text("probe clipboard").has_value();
    auto notified = sh.notify(shell::Notification{"n1", "Title", "Body"});
    probe.report["notify_without_server"] = notified ? "ok" : notified.error().message;
    // A window the start-up keeps hidden stays hidden when a second instance asks us forward.
    shell::WindowConfig hidden;
    hidden.label = "hidden";
    hidden.url = "about:blank";
    hidden.visible = false;
    probe.report["hidden_created"] = sh.create_window(hidden).has_value();
    sh.activate();
    if (w) {
      if (auto handle = w->native_handle()) {
        GtkWidget* box = gtk_bin_get_child(GTK_BIN(*handle));
        GList* children = gtk_container_get_children(GTK_CONTAINER(box));
        for (GList* c = children; c != nullptr; c = c->next)
          if (WEBKIT_IS_WEB_VIEW(c->data)) {
            GdkRGBA rgba{};
            webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(c->data), &rgba);
            probe.report["background"] = shell::Json::array(
                {static_cast<int>(rgba.red * 255 + 0.5), static_cast<int>(rgba.green * 255 + 0.5),
                 static_cast<int>(rgba.blue * 255 + 0.5), static_cast<int>(rgba.alpha * 255 + 0.5)});
          }
        g_list_free(children);
      }
    }
    GList* icons = gtk_window_get_default_icon_list();
    probe.report["default_icon"] = icons != nullptr ? shell::Json::array({gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)),
                                                                          gdk_pixbuf_get_height(GDK_PIXBUF(icons->data))})
                                                    : shell::Json();
    g_list_free(icons);
    request.reply->resolve("null");
    // Let the page repaint with its final state before the screenshot.
    vtest::probe::after(400ms, [&probe] {
      screenshot(probe);
      vtest::probe::every(100ms, [&probe] { return await_blank_title(&probe); });
    });
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: shell_display_probe page|wait|notify|deferred|beside|tray|tray-host|tray-host-late <out-dir>\n");
    return 2;
  }
  Probe probe;
  probe.mode = argv[1];
  probe.out = argv[2];
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  probe.shell = &sh;
  sh.register_scheme("app", [&probe](const shell::SchemeRequest& r) {
    shell::SchemeResponse resp;
    probe.requested.push_back(r.path);
    if (r.path == "/beside.html" || r.path == "/called") {
      probe.sequence.push_back("served " + r.path);
      if (r.path == "/called") probe.page_called = true;
      resp.body = r.path == "/called" ? "" : kBesidePage;
      return resp;
    }
    if (r.path == "/main.html" || r.path == "/aux.html" || r.path == "/late.html") {
      resp.body = "<!doctype html><title>" + r.path + "</title><p>" + r.path + "</p>";
      return resp;
    }
    if (r.path != "/index.html") {
      resp.status = 404;
      resp.mime_type = "text/plain";
      resp.body = "not found";
      return resp;
    }
    resp.body = kPage;
    resp.headers = {{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                                                "style-src 'self' 'unsafe-inline'"}};
    return resp;
  });
  sh.set_command_handler([&probe](shell::CommandRequest r) { return handle(probe, std::move(r)); });
  sh.set_window_event_handler([&probe](shell::Window& w, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::CloseRequested) {
      probe.window_events.push_back(w.label() + ":close_requested");
      if (w.label() == "blank" && probe.blank_close_requests++ == 0) e.prevent_close = true;
    } else if (e.kind == shell::WindowEventKind::Destroyed) {
      probe.window_events.push_back(w.label() + ":destroyed");
    }
  });

  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "app://localhost/index.html";
  main_window.title = "Vesperlyn probe";
  main_window.width = 900;
  main_window.height = 600;
  main_window.background = shell::Rgba{246, 246, 246, 255};
  if (probe.mode == "deferred") {
    // As the program starts: main hidden until its page has rendered.
    main_window.url = "app://localhost/main.html";
    main_window.visible = false;
  }
  if (probe.mode == "beside") {
    main_window.url = "app://localhost/beside.html";
    main_window.visible = false;
    sh.set_quit_request_handler([&probe] {
      probe.sequence.push_back("quit request");
      probe.report["sequence"] = probe.sequence;
      finish(&probe);
    });
  }

  // The bridge admits what the test page uses, and refuses the rest in its own words.
  sh.set_page_bridge(shell::PageBridgeSettings{
      [](const shell::ShellInvocation& call) -> shell::Status {
        if (call.app_page && call.window_label == "main" &&
            ((call.module == "app" && call.name == "version") || (call.module == "dialog" && call.name == "save") ||
             (call.module == "window" && call.name == "inner_size")))
          return {};
        return core::fail(call.module + "." + call.name + " not allowed on window " + call.window_label);
      },
      "Vesperlyn", "0.2.1", "com.calbrest.vesperlyn"});
  std::vector<uint8_t> icon(32 * 32 * 4);
  for (size_t i = 0; i < icon.size(); i += 4) {
    icon[i] = 0x1f;
    icon[i + 1] = 0x6f;
    icon[i + 2] = 0x5c;
    icon[i + 3] = 0xff;
  }
  if (!sh.set_default_window_icon(shell::WindowIcon{32, 32, icon})) return 2;

  shell::WindowConfig blank_window;
  blank_window.label = "blank";
  blank_window.url = "about:blank";
  blank_window.width = 200;
  blank_window.height = 100;
  blank_window.center = false;

  FakeServer server;
  FakeTrayHost host;
  if (probe.mode == "tray-host" || probe.mode == "tray-host-late") {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || !host.start(address)) return 2;
  }
  if (probe.mode == "notify") {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || !server.start(address)) return 2;
    sh.set_notification_action_handler([&](const std::string& id, const std::string& action) {
      probe.report["action"] = shell::Json{{"id", id}, {"action", action}};
      std::lock_guard lock(server.mu);
      probe.report["received"] = server.received;
      finish(&probe);
    });
  }

  std::vector<shell::WindowConfig> initial{main_window, blank_window};
  if (probe.mode == "deferred" || probe.mode == "beside") initial = {main_window};
  const int code = vtest::probe::run(sh, initial, [&]() -> shell::Status {
    if (probe.mode == "notify") {
      TRY(sh.notify(shell::Notification{"notes-ready", "Notes ready", "Q3 <planning> & budget",
                                        {{"open", "Open notes"}, {"later", "Later"}}}));
    }
    TRY(sh.set_app_menu(shell::Menu{{shell::MenuItem{shell::MenuItem::Kind::Submenu, "file", "File", "", true,
                                                     false, {shell::MenuItem{shell::MenuItem::Kind::Action,
                                                                             "quit", "Quit", "CmdOrCtrl+Q"}}}}}));
    if (probe.mode == "wait") TRY(core::fs::atomic_replace(probe.out / "ready", "ready"));
    if (probe.mode == "page") vtest::probe::every(100ms, [&probe] { return answer_save_dialog(probe); });
    if (probe.mode == "deferred") run_deferred(&probe);
    if (probe.mode == "beside") run_beside(&probe);
    if (probe.mode == "tray") run_tray(&probe);
    if (probe.mode == "tray-host" || probe.mode == "tray-host-late")
      run_tray_host(&probe, &host, probe.mode == "tray-host-late");
    return {};
  });
  for (auto& t : probe.workers) t.join();
  server.stop();
  host.stop();
  return code;
}
