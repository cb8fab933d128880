// The GTK shell on a real X server: a private Xvfb, and the probe program as a real child.
#include <poll.h>
#include <unistd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "testing/xvfb.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `bus`: the session bus address. By default one that does not exist: with no address at all
// GLib would autolaunch a session bus (and the accessibility bus after it) that outlives the test.
std::vector<std::string> probe_env(int display, const std::string& bus) {
  auto env = vtest::display_child_env(display, bus);
  env.push_back("HOME=" + std::string(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/tmp"));
  return env;
}

class GtkDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vtest::XServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
  }
  std::string no_bus() const { return "unix:path=" + out_.file("no-bus").string(); }

  vtest::XServer* server_ = nullptr;
  vtest::TempDir out_;
};

TEST_F(GtkDisplayTest, AnAppPageCallsCommandsGetsRepliesEventsAndIsDrawn) {
  vtest::RunOptions options;
  options.timeout = 90'000ms;
  // No session bus: notifications must fail cleanly.
  options.env = probe_env(server_->display(), no_bus());
  options.env.push_back("XDG_RUNTIME_DIR=" + out_.path().string());
  auto run = vtest::run(vtest::test_binary_path("shell_display_probe"), {"page", out_.path().string()}, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << "stderr:\n" << run->err;

  auto text = core::fs::read_file(out_.file("report.json"));
  ASSERT_TRUE(text) << text.error().message;
  auto report = core::json::parse(*text);
  ASSERT_TRUE(report) << report.error().message;
  const auto& page = (*report)["page"];
  SCOPED_TRACE(*text);
  EXPECT_EQ(page["has_api"], true);
  EXPECT_EQ(page["reply"], (core::json::Value{{"echo", "hello"}}));
  EXPECT_EQ(page["event"], (core::json::Value{{"from", "shell"}, {"window", "main"}}));
  EXPECT_EQ(page["channel"], core::json::Value::parse(R"([{"step":1},{"step":2}])"));
  EXPECT_EQ(page["unknown"], "unknown command probe_nope");
  EXPECT_EQ(page["dropped"], "command was dropped without a reply");
  EXPECT_EQ(page["eval_blocked"], true) << "the scheme's Content-Security-Policy header reaches the page";
  EXPECT_EQ(page["popup_blocked"], true);
  EXPECT_FALSE(page.contains("error"));
  EXPECT_EQ((*report)["url"], "app://localhost/index.html");
  EXPECT_EQ(page["stayed"], "app://localhost/index.html") << "navigation away from app pages is refused";
  EXPECT_EQ((*report)["blank_title"], "refused: command refused: page is not an application page");
  for (const auto& label : (*report)["handled_windows"]) EXPECT_EQ(label, "main");
  EXPECT_EQ((*report)["shortcut_registered"], true);
  EXPECT_EQ((*report)["shortcut_duplicate_refused"], true);
  EXPECT_EQ((*report)["shortcut_unregistered"], true);
  EXPECT_EQ((*report)["clipboard"], true);
  EXPECT_EQ((*report)["worker_title_set"], true);
  EXPECT_EQ((*report)["notify_without_server"], "notifications unavailable");

  EXPECT_EQ((*report)["blank_kept"], true) << "a close request the handler prevents keeps the window";
  EXPECT_EQ((*report)["blank_gone"], true);
  EXPECT_EQ((*report)["blank_closed_after"], true);
  EXPECT_EQ((*report)["window_events"],
            core::json::Value::parse(R"(["blank:close_requested","blank:close_requested","blank:destroyed"])"));

  EXPECT_FALSE(report->contains("screenshot_error"));
  EXPECT_TRUE(fs::exists(out_.file("screenshot.png")));
  EXPECT_GT((*report)["screenshot_colours"].get<int>(), 3) << "the screen is not blank";
  if (const char* keep = std::getenv("VESPERLYN_KEEP_SCREENSHOT"))
    fs::copy_file(out_.file("screenshot.png"), keep, fs::copy_options::overwrite_existing);
}

TEST_F(GtkDisplayTest, NotificationsGoOverTheSessionBusAndTheirActionsComeBack) {
  const fs::path daemon = "/usr/bin/dbus-daemon";
  if (!fs::exists(daemon)) GTEST_SKIP() << "dbus-daemon is not available";
  const auto socket = out_.file("bus");
  core::process::SpawnOptions d;
  d.program = daemon;
  d.args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()};
  d.env = {"PATH=/usr/bin:/bin"};
  d.stdout_mode = core::process::Stdio::Null;
  d.stderr_mode = core::process::Stdio::Null;
  auto bus = core::process::Child::spawn(d);
  ASSERT_TRUE(bus) << bus.error().message;
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket));

  vtest::RunOptions options;
  options.timeout = 90'000ms;
  options.env = probe_env(server_->display(), "unix:path=" + socket.string());
  options.env.push_back("XDG_RUNTIME_DIR=" + out_.path().string());
  auto run = vtest::run(vtest::test_binary_path("shell_display_probe"), {"notify", out_.path().string()}, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << "stderr:\n" << run->err;
  auto text = core::fs::read_file(out_.file("report.json"));
  ASSERT_TRUE(text) << text.error().message;
  auto report = core::json::parse(*text);
  ASSERT_TRUE(report) << report.error().message;
  SCOPED_TRACE(*text);
  EXPECT_EQ((*report)["action"], (core::json::Value{{"id", "notes-ready"}, {"action", "open"}}));
  const auto& got = (*report)["received"];
  EXPECT_EQ(got["app"], "Vesperlyn");
  EXPECT_EQ(got["summary"], "Notes ready");
  EXPECT_EQ(got["body"], "Q3 &lt;planning&gt; &amp; budget") << "bodies are plain text, escaped for markup servers";
  EXPECT_EQ(got["actions"], core::json::Value::parse(R"(["open","Open notes","later","Later"])"));
  (void)bus->terminate(2s);
}

TEST_F(GtkDisplayTest, SigtermEndsTheMainLoopAsAQuitRequest) {
  core::process::SpawnOptions o;
  o.program = vtest::test_binary_path("shell_display_probe");
  o.args = {"wait", out_.path().string()};
  o.env = probe_env(server_->display(), no_bus());
  o.env.push_back("XDG_RUNTIME_DIR=" + out_.path().string());
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  for (int i = 0; i < 1500 && !fs::exists(out_.file("ready")); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(out_.file("ready")));
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait(20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status) << "the probe did not end on SIGTERM";
  EXPECT_EQ((*status)->code, 0);
}

}  // namespace
