// The meeting diagnostics' window observation on the private X server: a process named like a
// meeting application, windows of ours carrying its process id, and the client list a window
// manager would keep, all made by the test with Xlib.
// The project's headers come first: Xlib defines Status as a macro.
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/process.h"
#include "fake_support.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

namespace capture_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class MeetingWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vtest::XServer::shared();
    if (!server_) GTEST_SKIP() << "Xvfb is missing";
    // The library opens its connection on the first report, from DISPLAY.
    ::setenv("DISPLAY", (":" + std::to_string(server_->display())).c_str(), 1);
    acquired_ = g_main_context_acquire(g_main_context_default());  // the reports run here directly
    ASSERT_TRUE(acquired_);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // A copy of sleep named "zoom" is the meeting application.
    fs::copy_file("/bin/sleep", dir_.path() / "zoom");
    fs::permissions(dir_.path() / "zoom", fs::perms::owner_all);
    core::process::SpawnOptions o;
    o.program = dir_.path() / "zoom";
    o.args = {"60"};
    auto child = core::process::Child::spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    app_.emplace(std::move(*child));
  }
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(display_, w);
    if (display_) {
      XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False));
      XCloseDisplay(display_);
    }
    if (app_) (void)app_->terminate(std::chrono::seconds(1));
    if (acquired_) g_main_context_release(g_main_context_default());
  }

  int app_pid() const { return app_->pid(); }

  // A window of the meeting process (or of `pid`), listed as the window manager would list it.
  Window open_window(const std::string& role = "", std::optional<int> pid = std::nullopt) {
    const Window root = DefaultRootWindow(display_);
    const Window w = XCreateSimpleWindow(display_, root, 0, 0, 200, 100, 0, 0, 0);
    const unsigned long owner = pid.value_or(app_pid());
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&owner), 1);
    const Atom normal = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);
    if (!role.empty())
      XChangeProperty(display_, w, XInternAtom(display_, "WM_WINDOW_ROLE", False), XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(role.data()), static_cast<int>(role.size()));
    // A child widget window, described one level down.
    XCreateSimpleWindow(display_, w, 0, 0, 10, 10, 0, 0, 0);
    windows_.push_back(w);
    publish_client_list();
    return w;
  }
  void close_window(Window w) {
    std::erase(windows_, w);
    publish_client_list();
    XDestroyWindow(display_, w);
    XSync(display_, False);
  }
  void publish_client_list() {
    std::vector<unsigned long> ids(windows_.begin(), windows_.end());
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(display_, False);
  }

  // The report, after the main loop has taken what the X server sent.
  json report() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return json::parse(take(ql_recording_meeting_diagnostics()));
  }
  static json app_entry(const json& r, int pid) {
    for (const auto& a : r["apps"])
      if (a["pid"] == pid) return a;
    return nullptr;
  }

  vtest::XServer* server_ = nullptr;
  bool acquired_ = false;
  vtest::TempDir dir_;
  Display* display_ = nullptr;
  std::optional<core::process::Child> app_;
  std::vector<Window> windows_;
};

TEST_F(MeetingWindows, RemembersTheMeetingWindowsAndReportsTheirDestructionOnce) {
  const Window first = open_window("call-window");
  json r = report();
  EXPECT_EQ(r["accessibility_observation_granted"], true);
  EXPECT_EQ(r["accessibility_guidance"],
            "Access granted. Window destruction is structural evidence only; call identity remains unverified.");
  EXPECT_EQ(r["call_closure_supported"], false);
  EXPECT_EQ(r["window_observation_available"], true);
  json app = app_entry(r, app_pid());
  ASSERT_TRUE(app.is_object()) << r.dump();
  EXPECT_EQ(app["key"], "zoom");
  ASSERT_EQ(app["accessibility_windows"].size(), 1u);
  const std::string token = app["accessibility_windows"][0]["window_token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << token;
  const json structure = app["accessibility_windows"][0]["structure"];
  ASSERT_EQ(structure.size(), 2u) << structure.dump();
  EXPECT_EQ(structure[0], (json{{"role", "normal"},
                                {"subrole", ""},
                                {"depth", 0},
                                {"identifier_hash", core::sha256_hex("call-window").substr(0, 16)}}));
  EXPECT_EQ(structure[1], (json{{"role", "unknown"}, {"subrole", ""}, {"depth", 1}}));

  // A window that appears later is remembered from the client list's change; another process's is not.
  open_window("", 1);
  const Window second = open_window();
  r = report();
  app = app_entry(r, app_pid());
  ASSERT_EQ(app["accessibility_windows"].size(), 2u);
  EXPECT_EQ(app["accessibility_windows"][0]["window_token"], token) << "the order remembered, the same token";

  close_window(first);
  r = report();
  ASSERT_EQ(r["destroyed_window_events"].size(), 1u);
  EXPECT_EQ(r["destroyed_window_events"][0],
            (json{{"event", "window_destroyed"}, {"pid", app_pid()}, {"window_token", token}, {"call_identity_verified", false}}));
  app = app_entry(r, app_pid());
  ASSERT_EQ(app["accessibility_windows"].size(), 1u);
  EXPECT_NE(app["accessibility_windows"][0]["window_token"], token);
  EXPECT_EQ(report()["destroyed_window_events"].size(), 1u) << "a window is destroyed once";

  // Once the process is gone, its windows are forgotten: their destruction is no event. (Tests
  // running beside this one may have meeting processes of their own, so only ours is looked for.)
  const int gone = app_pid();
  (void)app_->terminate(std::chrono::seconds(1));
  app_.reset();
  r = report();
  EXPECT_FALSE(app_entry(r, gone).is_object()) << r.dump();
  close_window(second);
  EXPECT_EQ(report()["destroyed_window_events"].size(), 1u);
  EXPECT_TRUE(report()["accessibility_errors"].empty());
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
  const Window w = open_window("", browser->pid());
  const std::string title = "Meet - abc-defg-hij - Firefox";
  XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), XInternAtom(display_, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XSync(display_, False);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const json apps = json::parse(take(ql_recording_available_meeting_apps()))["apps"];
  (void)browser->terminate(std::chrono::seconds(1));
  ASSERT_TRUE(apps.is_array()) << apps.dump();
  EXPECT_NE(std::find(apps.begin(), apps.end(), "browser"), apps.end()) << apps.dump();
  EXPECT_NE(std::find(apps.begin(), apps.end(), "zoom"), apps.end()) << apps.dump();
  EXPECT_EQ(std::find(apps.begin(), apps.end(), "google-meet"), apps.end()) << apps.dump();
}

TEST_F(MeetingWindows, ThirtyTwoWindowsAProcessAreRememberedAndTheLast64EventsKept) {
  // Every destroyed window before this test's stays in the list; count from here.
  const size_t before = report()["destroyed_window_events"].size();
  std::vector<Window> opened;
  for (int i = 0; i < 40; ++i) opened.push_back(open_window());
  json r = report();
  EXPECT_EQ(app_entry(r, app_pid())["accessibility_windows"].size(), 8u) << "8 described per application";
  for (Window w : opened) close_window(w);
  r = report();
  EXPECT_EQ(r["destroyed_window_events"].size(), std::min<size_t>(before + 32, 64)) << "windows past the 32nd have no events";

  std::set<std::string> tokens;
  for (int round = 0; round < 2; ++round) {
    opened.clear();
    for (int i = 0; i < 32; ++i) opened.push_back(open_window());
    (void)report();
    for (Window w : opened) close_window(w);
  }
  r = report();
  ASSERT_EQ(r["destroyed_window_events"].size(), 64u);
  for (const auto& e : r["destroyed_window_events"]) tokens.insert(e["window_token"].get<std::string>());
  EXPECT_EQ(tokens.size(), 64u) << "the latest 64, each once";
}

}  // namespace
}  // namespace capture_test
