// The meeting diagnostics' window observation on a private accessibility bus: a GTK program named
// like a meeting application shows its call window to the bus as any GTK program does, and opens
// and closes windows when the test asks.
// The project's headers come first: Xlib defines Status as a macro.
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/process.h"
#include "fake_support.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

#include <gio/gio.h>
#include <glib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace capture_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One accessibility bus for the whole test program (its registry is started by the bus when first
// asked for): the bus library the capture library uses connects once per process.
class AccessibilityBus {
 public:
  static AccessibilityBus* shared(int display) {
    static AccessibilityBus* bus = start(display);
    return bus;
  }
  const std::string& address() const { return address_; }

 private:
  static AccessibilityBus* start(int display) {
    if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/share/defaults/at-spi2/accessibility.conf") ||
        !fs::exists("/usr/libexec/at-spi2-registryd"))
      return nullptr;
    auto* bus = new AccessibilityBus();
    bus->address_ = "unix:path=" + (bus->dir_.path() / "a11y").string();
    core::process::SpawnOptions o;
    o.program = "/usr/bin/dbus-daemon";
    o.args = {"--config-file=/usr/share/defaults/at-spi2/accessibility.conf", "--nofork", "--nopidfile",
              "--address=" + bus->address_};
    // The registry the bus starts finds the bus through the environment it inherits.
    o.env = {"PATH=/usr/bin:/bin", "DISPLAY=:" + std::to_string(display), "AT_SPI_BUS_ADDRESS=" + bus->address_,
             std::string("DBUS_SESSION_BUS_ADDRESS=") + vtest::kNoSessionBus};
    o.stdout_mode = core::process::Stdio::Null;
    o.stderr_mode = core::process::Stdio::Null;
    auto child = core::process::Child::spawn(o);
    if (!child) return nullptr;
    bus->daemon_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          bus->address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (c) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return bus;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  vtest::TempDir dir_;
  std::string address_;
  std::optional<core::process::Child> daemon_;
};

class MeetingWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vtest::XServer::shared();
    if (!server_) GTEST_SKIP() << "Xvfb is missing";
    bus_ = AccessibilityBus::shared(server_->display());
    if (!bus_) GTEST_SKIP() << "the accessibility bus (at-spi2-core) is missing";
    ::setenv("DISPLAY", (":" + std::to_string(server_->display())).c_str(), 1);
    ::setenv("AT_SPI_BUS_ADDRESS", bus_->address().c_str(), 1);
    acquired_ = g_main_context_acquire(g_main_context_default());  // the reports run here directly
    ASSERT_TRUE(acquired_);
    // The test program named "zoom" is the meeting application.
    fs::copy_file(FAKE_MEETING_APP, dir_.path() / "zoom");
    fs::permissions(dir_.path() / "zoom", fs::perms::owner_all);
    app_ = start_app(dir_.path() / "zoom");
  }
  void TearDown() override {
    if (app_) (void)app_->terminate(std::chrono::seconds(1));
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    if (acquired_) g_main_context_release(g_main_context_default());
  }

  std::optional<core::process::Child> start_app(const fs::path& program) {
    core::process::SpawnOptions o;
    o.program = program;
    // A GTK child as the other display tests start one, but with the accessibility bus.
    for (auto& setting : vtest::display_child_env(server_->display()))
      if (!setting.starts_with("NO_AT_BRIDGE=") && !setting.starts_with("GTK_A11Y=")) o.env.push_back(setting);
    o.env.push_back("AT_SPI_BUS_ADDRESS=" + bus_->address());
    o.stdin_mode = core::process::Stdio::Pipe;
    o.stdout_mode = core::process::Stdio::Null;
    o.stderr_mode = core::process::Stdio::Null;
    auto child = core::process::Child::spawn(o);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  int app_pid() const { return app_->pid(); }
  void tell(const std::string& line) { ASSERT_TRUE(app_->write_stdin(line + "\n", std::chrono::seconds(5))); }

  // The report, after the main loop has taken what the bus sent.
  json report() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return json::parse(take(ql_recording_meeting_diagnostics()));
  }
  // Reports until `done` holds for one (the program shows itself to the bus in its own time), or
  // the last one when it never does.
  json report_until(const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    json r = report();
    while (!done(r) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = report();
    }
    return r;
  }
  static json app_entry(const json& r, int pid) {
    for (const auto& a : r["apps"])
      if (a["pid"] == pid) return a;
    return nullptr;
  }
  json until_windows(size_t n) {
    return report_until([&](const json& r) {
      const json a = app_entry(r, app_pid());
      return a.is_object() && a["accessibility_windows"].size() == n;
    });
  }
  json until_events(size_t n) {
    return report_until([&](const json& r) { return r["destroyed_window_events"].size() == n; });
  }

  vtest::XServer* server_ = nullptr;
  AccessibilityBus* bus_ = nullptr;
  bool acquired_ = false;
  vtest::TempDir dir_;
  std::optional<core::process::Child> app_;
};

std::string hash(const std::string& id) { return core::sha256_hex(id).substr(0, 16); }

TEST_F(MeetingWindows, DescribesTheCallWindowsControlsAndReportsTheirDestructionOnce) {
  json r = until_windows(1);
  EXPECT_EQ(r["accessibility_observation_granted"], true);
  EXPECT_EQ(r["accessibility_guidance"],
            "Access granted. Window destruction is structural evidence only; call identity remains unverified.");
  EXPECT_EQ(r["call_closure_supported"], false);
  json app = app_entry(r, app_pid());
  ASSERT_TRUE(app.is_object()) << r.dump();
  EXPECT_EQ(app["key"], "zoom");
  ASSERT_EQ(app["accessibility_windows"].size(), 1u) << r.dump();
  const std::string token = app["accessibility_windows"][0]["window_token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << token;
  // The window, its box, and the controls in order: only the exact allowed titles of buttons,
  // check boxes and toggles are carried; the window's title and the label's text never are.
  const json structure = app["accessibility_windows"][0]["structure"];
  const json want = json::array({
      {{"role", "frame"}, {"subrole", ""}, {"depth", 0}, {"identifier_hash", hash("call-window")}},
      {{"role", "filler"}, {"subrole", ""}, {"depth", 1}},
      {{"role", "push button"},
       {"subrole", ""},
       {"depth", 2},
       {"identifier_hash", hash("leave-button")},
       {"control_label", "Leave meeting"}},
      {{"role", "push button"}, {"subrole", ""}, {"depth", 2}},
      {{"role", "check box"}, {"subrole", ""}, {"depth", 2}, {"control_label", "Mute"}},
      {{"role", "toggle button"}, {"subrole", ""}, {"depth", 2}, {"control_label", "Microphone"}},
      {{"role", "label"}, {"subrole", ""}, {"depth", 2}},
  });
  EXPECT_EQ(structure, want) << structure.dump();
  EXPECT_EQ(r.dump().find("Alice"), std::string::npos);

  // A window that appears later is remembered from its creation event.
  const size_t before = r["destroyed_window_events"].size();
  tell("open 1");
  r = until_windows(2);
  app = app_entry(r, app_pid());
  ASSERT_EQ(app["accessibility_windows"].size(), 2u) << r.dump();
  EXPECT_EQ(app["accessibility_windows"][0]["window_token"], token) << "the order remembered, the same token";
  const std::string second = app["accessibility_windows"][1]["window_token"];

  tell("close");
  r = until_events(before + 1);
  ASSERT_EQ(r["destroyed_window_events"].size(), before + 1) << r.dump();
  EXPECT_EQ(r["destroyed_window_events"].back(),
            (json{{"event", "window_destroyed"}, {"pid", app_pid()}, {"window_token", second}, {"call_identity_verified", false}}));
  app = app_entry(r, app_pid());
  ASSERT_EQ(app["accessibility_windows"].size(), 1u);
  EXPECT_EQ(app["accessibility_windows"][0]["window_token"], token);
  EXPECT_EQ(report()["destroyed_window_events"].size(), before + 1) << "a window is destroyed once";

  // Once the process is gone, its windows are forgotten. (Tests running beside this one may have
  // meeting processes of their own, so only ours is looked for.)
  const int gone = app_pid();
  (void)app_->terminate(std::chrono::seconds(1));
  app_.reset();
  r = report();
  EXPECT_FALSE(app_entry(r, gone).is_object()) << r.dump();
  EXPECT_EQ(r["destroyed_window_events"].size(), before + 1);
  // Until the program's toolkit is on the bus, its process cannot be observed; nothing else fails.
  std::set<std::string> failed;
  for (const auto& [key, code] : r["accessibility_errors"].items())
    if (key.starts_with(std::to_string(gone) + ":") && key != std::to_string(gone) + ":observer") failed.insert(key);
  EXPECT_TRUE(failed.empty()) << r.dump();
}

TEST_F(MeetingWindows, WithoutTheBusTheAppsAreListedAndWhatWasRememberedStays) {
  json r = until_windows(1);
  const json remembered = app_entry(r, app_pid())["accessibility_windows"];
  ASSERT_EQ(remembered.size(), 1u) << r.dump();

  // The bus no longer answers where the session says it is.
  ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);
  r = report();
  EXPECT_EQ(r["accessibility_observation_granted"], false);
  EXPECT_EQ(r["accessibility_guidance"],
            "To inspect call controls, turn on assistive technologies in the desktop's accessibility settings, then "
            "check again. Capture and app-exit detection do not need this access.");
  EXPECT_EQ(r["call_closure_supported"], false);
  EXPECT_EQ(r["reason"], "No verified call-window fingerprint. Missing, hidden or minimized windows never stop recording.");
  const json app = app_entry(r, app_pid());
  ASSERT_TRUE(app.is_object()) << r.dump();
  EXPECT_EQ(app["key"], "zoom");
  EXPECT_TRUE(app["windows"].is_array());
  ASSERT_EQ(app["accessibility_windows"].size(), 1u) << "nothing is forgotten while the bus is away";
  EXPECT_EQ(app["accessibility_windows"][0]["window_token"], remembered[0]["window_token"]);
}

// The available-apps list names what runs: a browser stays "browser" whatever page its window shows.
TEST_F(MeetingWindows, ABrowserShowingTheMeetingSiteIsListedAsABrowser) {
  fs::copy_file("/bin/sleep", dir_.path() / "firefox");
  fs::permissions(dir_.path() / "firefox", fs::perms::owner_all);
  core::process::SpawnOptions o;
  o.program = dir_.path() / "firefox";
  o.args = {"60"};
  auto browser = core::process::Child::spawn(o);
  ASSERT_TRUE(browser) << browser.error().message;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  const unsigned long owner = browser->pid();
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&owner), 1);
  const std::string title = "Meet - abc-defg-hij - Firefox";
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XMapWindow(display, w);
  XSync(display, False);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const json apps = json::parse(take(ql_recording_available_meeting_apps()))["apps"];
  XDestroyWindow(display, w);
  XCloseDisplay(display);
  (void)browser->terminate(std::chrono::seconds(1));
  ASSERT_TRUE(apps.is_array()) << apps.dump();
  EXPECT_NE(std::find(apps.begin(), apps.end(), "browser"), apps.end()) << apps.dump();
  EXPECT_NE(std::find(apps.begin(), apps.end(), "zoom"), apps.end()) << apps.dump();
  EXPECT_EQ(std::find(apps.begin(), apps.end(), "google-meet"), apps.end()) << apps.dump();
}

TEST_F(MeetingWindows, ThirtyTwoWindowsAProcessAreRememberedAndTheLast64EventsKept) {
  // Every destroyed window before this test's stays in the list; count from here.
  const size_t before = until_windows(1)["destroyed_window_events"].size();
  // The bus keeps the program's events in order: once a window opened after the others is
  // remembered and then forgotten, every event before it has been taken. Adds one event.
  auto settle = [&] {
    tell("open 1");
    ASSERT_EQ(app_entry(until_windows(2), app_pid())["accessibility_windows"].size(), 2u);
    tell("close");
    ASSERT_EQ(app_entry(until_windows(1), app_pid())["accessibility_windows"].size(), 1u);
  };
  tell("open 40");
  json r = until_windows(8);
  EXPECT_EQ(app_entry(r, app_pid())["accessibility_windows"].size(), 8u) << "8 described per application";
  tell("close");
  settle();
  r = report();
  EXPECT_EQ(r["destroyed_window_events"].size(), std::min<size_t>(before + 31 + 1, 64))
      << "windows past the 32nd (the call window is the first) have no events";

  for (int round = 0; round < 2; ++round) {
    tell("open 31");
    tell("close");
    settle();
  }
  r = report();
  ASSERT_EQ(r["destroyed_window_events"].size(), 64u);
  std::set<std::string> tokens;
  for (const auto& e : r["destroyed_window_events"]) tokens.insert(e["window_token"].get<std::string>());
  EXPECT_EQ(tokens.size(), 64u) << "the latest 64, each once";
}

}  // namespace
}  // namespace capture_test
