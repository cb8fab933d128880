// The GTK shell on a real X server: a private Xvfb, and the probe program as a real child.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "testing/display_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GtkDisplayTest : public vtest::DisplayTest {
 protected:
  // The shell probe in `mode` on a private session bus of its own, which ends with the test.
  core::Result<vtest::ProbeRun> run_on_session_bus(const char* mode) {
    const auto socket = out_.file("bus");
    auto started = vtest::start_session_bus(socket);
    if (!started) return std::unexpected(started.error());
    bus_.emplace(std::move(*started));
    vtest::ProbeOptions options;
    options.session_bus = "unix:path=" + socket.string();
    return run_probe("shell_display_probe", {mode, out_.path().string()}, options);
  }
  void TearDown() override {
    if (bus_) (void)bus_->terminate(2s);
  }
  std::optional<core::process::Child> bus_;
};

TEST_F(GtkDisplayTest, AnAppPageCallsCommandsGetsRepliesEventsAndIsDrawn) {
  // The person's documents folder, as their desktop names it (the probe's home is out_).
  fs::create_directories(out_.file("Papers"));
  fs::create_directories(out_.file(".config"));
  ASSERT_TRUE(core::fs::atomic_replace(out_.file(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"));
  // No session bus: notifications must fail cleanly.
  auto probe = run_probe("shell_display_probe", {"page", out_.path().string()});
  ASSERT_TRUE(probe) << probe.error().message;
  auto& report = probe->report;
  const auto& page = report["page"];
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(page["has_api"], true);
  EXPECT_EQ(page["reply"], (core::json::Value{{"echo", "hello"}}));
  EXPECT_EQ(page["event"], (core::json::Value{{"from", "shell"}, {"window", "main"}}));
  EXPECT_EQ(page["channel"], core::json::Value::parse(R"([{"step":1},{"step":2}])"));
  EXPECT_EQ(page["unknown"], "unknown command probe_nope");
  EXPECT_EQ(page["dropped"], "command was dropped without a reply");
  EXPECT_EQ(page["cut"], (core::json::Value{{"echo", "\xEF\xBF\xBDx"}}));
  EXPECT_EQ(page["unnamed"], "The command message could not be read");
  EXPECT_EQ(page["too_deep"], "The command message could not be read");
  EXPECT_EQ(page["eval_blocked"], true) << "the scheme's Content-Security-Policy header reaches the page";
  EXPECT_EQ(page["popup_blocked"], true);
  EXPECT_FALSE(page.contains("error"));
  EXPECT_EQ(report["url"], "app://localhost/index.html");
  EXPECT_EQ(page["stayed"], "app://localhost/index.html") << "navigation away from app pages is refused";
  EXPECT_EQ(report["blank_title"], "refused: command refused: page is not an application page");
  for (const auto& label : report["handled_windows"]) EXPECT_EQ(label, "main");
  EXPECT_EQ(report["shortcut_registered"], true);
  EXPECT_EQ(report["shortcut_duplicate_refused"], true);
  EXPECT_EQ(report["shortcut_unregistered"], true);
  EXPECT_EQ(report["clipboard"], true);
  EXPECT_EQ(report["worker_title_set"], true);
  EXPECT_EQ(report["notify_without_server"], "notifications unavailable");

  // Shell operations from the page go through the bridge's guard; the save dialog is the real one.
  EXPECT_EQ(page["bridge_version"], "0.2.1");
  EXPECT_EQ(page["bridge_size"], (core::json::Value{{"width", 900}, {"height", 600}}));
  EXPECT_EQ(page["bridge_refused"], "window.hide not allowed on window main");
  EXPECT_EQ(page["bridge_saved"], out_.file("export.md").string());
  EXPECT_EQ(report["save_dialog_title"], "Export notes");
  EXPECT_EQ(report["save_dialog_on_main"], true);
  EXPECT_EQ(report["save_dialog_name"], "notes.md");
  // A save dialog with no folder of its own opens in the documents the first time, then where the
  // last save went; never in the program's working folder.
  EXPECT_EQ(page["bridge_first"], nullptr);
  EXPECT_EQ(report["first_dialog_folder"], out_.file("Papers").string());
  EXPECT_EQ(page["bridge_again"], nullptr);
  EXPECT_EQ(report["again_dialog_folder"], out_.path().string());
  // What shows before the page paints, and the icon of windows without their own.
  EXPECT_EQ(report["background"], core::json::Value::array({246, 246, 246, 255}));
  EXPECT_EQ(report["default_icon"], core::json::Value::array({32, 32}));
  // Activation brings forward what shows and leaves a hidden window hidden.
  EXPECT_EQ(report["hidden_created"], true);
  EXPECT_EQ(report["hidden_after_activate"], false);

  EXPECT_EQ(report["blank_kept"], true) << "a close request the handler prevents keeps the window";
  EXPECT_EQ(report["blank_gone"], true);
  EXPECT_EQ(report["blank_closed_after"], true);
  EXPECT_EQ(report["window_events"],
            core::json::Value::parse(R"(["blank:close_requested","blank:close_requested","blank:destroyed"])"));

  EXPECT_FALSE(report.contains("screenshot_error"));
  EXPECT_TRUE(fs::exists(out_.file("screenshot.png")));
  EXPECT_GT(report["screenshot_colours"].get<int>(), 3) << "the screen is not blank";
  if (const char* keep = std::getenv("VESPERLYN_KEEP_SCREENSHOT"))
    fs::copy_file(out_.file("screenshot.png"), keep, fs::copy_options::overwrite_existing);
}

TEST_F(GtkDisplayTest, AHiddenWindowBesideTheHiddenFirstOneMakesItsViewAndPageOnceAWindowShows) {
  auto probe = run_probe("shell_display_probe", {"deferred", out_.path().string()});
  ASSERT_TRUE(probe) << probe.error().message;
  auto& report = probe->report;
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(report["aux_created"], true);
  EXPECT_EQ(report["main_loaded"], true) << "the first window loads while hidden";
  EXPECT_EQ(report["aux_loaded_while_hidden"], false);
  EXPECT_EQ(report["web_processes_while_hidden"], 1) << "a window that waits for its page starts no web process";
  EXPECT_EQ(report["aux_url"], "app://localhost/aux.html") << "the window still names the page it will show";
  EXPECT_EQ(report["main_shown"], true);
  EXPECT_EQ(report["aux_loaded_after_show"], true);
  EXPECT_EQ(report["web_processes_after_show"], 2);
  EXPECT_EQ(report["late_created"], true);
  EXPECT_EQ(report["late_loaded"], true) << "once a window has shown, nothing waits";
}

// Work beside the page load: the hidden window's page loads and calls a command while the work
// runs; the call, a task posted meanwhile and a termination signal all wait for the work's end.
TEST_F(GtkDisplayTest, WorkBesideThePageLoadLetsThePageLoadAndHoldsTheProgramsOwnWorkUntilItEnds) {
  auto probe = run_probe("shell_display_probe", {"beside", out_.path().string()});
  ASSERT_TRUE(probe) << probe.error().message;
  SCOPED_TRACE(probe->text);
  const auto& sequence = probe->report["sequence"];
  ASSERT_EQ(sequence.size(), 6u);
  // The page loaded and fetched while the work ran: the main loop served it.
  EXPECT_EQ(sequence[0], "served /beside.html");
  EXPECT_EQ(sequence[1], "served /called");
  EXPECT_EQ(sequence[2], "work returned");
  // The call and the task in the order they came (the page's call was sent first), then the quit.
  EXPECT_EQ(sequence[3], "page call");
  EXPECT_EQ(sequence[4], "posted task");
  EXPECT_EQ(sequence[5], "quit request");
}

TEST_F(GtkDisplayTest, NotificationsGoOverTheSessionBusAndTheirActionsComeBack) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not available";
  auto probe = run_on_session_bus("notify");
  ASSERT_TRUE(probe) << probe.error().message;
  auto& report = probe->report;
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(report["action"], (core::json::Value{{"id", "notes-ready"}, {"action", "open"}}));
  const auto& got = report["received"];
  EXPECT_EQ(got["app"], "Vesperlyn");
  EXPECT_EQ(got["summary"], "Notes ready");
  EXPECT_EQ(got["body"], "Q3 &lt;planning&gt; &amp; budget") << "bodies are plain text, escaped for markup servers";
  EXPECT_EQ(got["actions"], core::json::Value::parse(R"(["open","Open notes","later","Later"])"));
}

// With no StatusNotifier host on the bus the indicator shows a status icon of its own, which looks
// for the tray image's folder in the icon theme: the folder is there, once, however often the tray
// is set again, and the program runs on to its end. Asked forward, the program leaves that icon's
// window to the tray it waits for: it never shows as a window of its own.
TEST_F(GtkDisplayTest, ATrayWithItsOwnImageSetAgainFromAWorkerWithoutAStatusNotifierHostRunsOn) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not available";
  auto probe = run_on_session_bus("tray");
  ASSERT_TRUE(probe) << probe.error().message;
  auto& report = probe->report;
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(report["tray_error"], "");
  EXPECT_EQ(report["tray_folder_when_set"], 1);
  EXPECT_EQ(report["tray_folder_later"], 1);
  EXPECT_EQ(report["status_icon_windows"], 1) << "the indicator fell back to no status icon";
  EXPECT_EQ(report["shown_titled_as_tray_before"], 0);
  EXPECT_EQ(report["shown_titled_as_tray_after"], 0);
  EXPECT_EQ(report["main_visible_after_activate"], true);
}

// A panel's host on the bus, as a desktop runs one: while a recording's label and tooltip change
// every second, the host hears only the new label; the icon, its title, its folder and the menu
// stay as they were (a host re-reads them, may re-add the icon, and a menu held open would be
// replaced under the pointer), and the item registers once. Relabelled items (a new language) keep
// their ids, so a press the host sends with the ids it holds still reaches the program; another
// item is a new layout, which reaches the host.
TEST_F(GtkDisplayTest, ATrayWhoseLabelChangesTellsThePanelHostOnlyTheLabel) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not available";
  auto probe = run_on_session_bus("tray-host");
  ASSERT_TRUE(probe) << probe.error().message;
  const auto& host = probe->report["tray_host"];
  SCOPED_TRACE(probe->text);
  EXPECT_EQ(probe->report["tray_error"], "");
  ASSERT_EQ(host["registered"], true);
  ASSERT_EQ(host["marked"], true);
  ASSERT_EQ(host["labels_seen"], true);
  ASSERT_EQ(host["menu_read"], true) << "the host could not read the tray's menu";
  // The indicator may fold several labels into one announcement; nothing else may come, and the
  // menu keeps its layout (a late announcement of the layout it had is no change).
  const auto& heard = host["label_updates"];
  EXPECT_GE(heard.value("XAyatanaNewLabel", 0), 1);
  EXPECT_EQ(heard.size(), 1u) << heard.dump();
  EXPECT_EQ(host["menu_kept"], true) << "the label changes replaced the menu";
  EXPECT_EQ(host["relabel_seen"], true);
  EXPECT_EQ(host["ids_kept"], true) << "relabelling the items gave them new ids";
  EXPECT_EQ(host["old_id_press"], "") << "a press with the id the host held was refused";
  EXPECT_EQ(host["old_id_pressed"], true) << "a press with the id the host held never reached the program";
  EXPECT_EQ(host["menu_seen"], true) << "a change of the menu's items never reached the host";
}

// The indicator can see the panel's host before its own bus connection has come (on a busy machine
// it comes late), and then never registers: the program makes the tray again, which registers and
// takes the label changes that follow.
TEST_F(GtkDisplayTest, ATrayThatMissedThePanelHostAtItsStartIsMadeAgainAndRegisters) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not available";
  auto probe = run_on_session_bus("tray-host-late");
  ASSERT_TRUE(probe) << probe.error().message;
  const auto& host = probe->report["tray_host"];
  SCOPED_TRACE(probe->text);
  ASSERT_EQ(probe->report["bus_lookup_held"], true) << "the tray made no bus lookup of its own to hold";
  EXPECT_EQ(probe->report["tray_error"], "");
  ASSERT_EQ(host["registered"], true) << "the tray that missed the host was never made again";
  EXPECT_EQ(host["marked"], true);
  EXPECT_EQ(host["labels_seen"], true);
  EXPECT_EQ(host["menu_seen"], true);
}

TEST_F(GtkDisplayTest, SigtermEndsTheMainLoopAsAQuitRequest) {
  core::process::SpawnOptions o;
  o.program = vtest::test_binary_path("shell_display_probe");
  o.args = {"wait", out_.path().string()};
  o.env = probe_env();
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(vtest::wait_for_file(out_.file("ready"), 30s));
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait(20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status) << "the probe did not end on SIGTERM";
  EXPECT_EQ((*status)->code, 0);
}

}  // namespace
