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
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// One Xvfb on a free display number for the whole test program.
class XServer {
 public:
  // Destroyed at exit, which kills the server with its process group.
  static XServer* get() {
    static std::unique_ptr<XServer> server(start());
    return server.get();
  }
  int display() const { return display_; }

 private:
  // Xvfb picks a free display number itself (-displayfd) and writes it once it is ready, so test
  // programs running in parallel never share or race for a number.
  static XServer* start() {
    if (!fs::exists(kXvfb)) return nullptr;
    core::process::SpawnOptions o;
    o.program = kXvfb;
    o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    o.stdout_mode = core::process::Stdio::Pipe;
    o.stderr_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    auto child = core::process::Child::spawn(o);
    if (!child) return nullptr;
    std::string text;
    for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (text.find('\n') == std::string::npos) return nullptr;
    const int display = std::atoi(text.c_str());
    return new XServer(display, std::move(*child));
  }
  XServer(int display, core::process::Child child) : display_(display), child_(std::move(child)) {}

  int display_;
  core::process::Child child_;  // killed with its group when the test program ends
};

// `bus`: the session bus address. By default one that does not exist: with no address at all
// GLib would autolaunch a session bus (and the accessibility bus after it) that outlives the test.
std::vector<std::string> probe_env(int display, const std::string& bus) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "DISPLAY=:" + std::to_string(display),
      "HOME=" + std::string(std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/tmp"),
      // No GPU and no accessibility bus on a test X server.
      "LIBGL_ALWAYS_SOFTWARE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "NO_AT_BRIDGE=1",
      "GTK_A11Y=none",
      "GDK_BACKEND=x11",
      "DBUS_SESSION_BUS_ADDRESS=" + bus,
  };
  // WebKit's sandbox refuses to start as root; only this test run ever switches it off.
  if (::getuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

class GtkDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::get();
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
  }
  std::string no_bus() const { return "unix:path=" + out_.file("no-bus").string(); }

  XServer* server_ = nullptr;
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
