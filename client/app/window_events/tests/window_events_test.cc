#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_runtime/quit_services.h"
#include "app_setup/startup_flags.h"
#include "core/journal.h"
#include "external_recorder/diagnostics/journal.h"
#include "external_recorder/diagnostics/tests/journal_support.h"
#include "onboarding_window/onboarding_window.h"
#include "shell/headless/headless_shell.h"
#include "startup_window/startup_window.h"
#include "titlebar/titlebar.h"
#include "testing/temp_dir.h"
#include "window_events/window_events.h"

namespace {

using namespace std::chrono_literals;

class WindowEventsTest : public ::testing::Test {
 protected:
  WindowEventsTest() : app_(shell_, "/tmp/vesperlyn-window-events") {
    app_setup::clear_database_open_blocked_for_tests();
    onboarding_window::reset_onboarding_mode_for_tests();
    shell_.set_window_event_handler(
        [this](shell::Window& w, shell::WindowEvent& e) { window_events::handle_window_event(app_, w, e); });
    for (const char* label : {"main", "recorder", "onboarding", "popup"}) {
      shell::WindowConfig c;
      c.label = label;
      c.url = "app://localhost/index.html";
      EXPECT_TRUE(shell_.create_window(c));
    }
    (void)window_events::take_webview_termination_count();
  }
  ~WindowEventsTest() override {
    app_setup::clear_database_open_blocked_for_tests();
    onboarding_window::reset_onboarding_mode_for_tests();
  }

  bool visible(const char* label) {
    auto w = shell_.window(label);
    return w && w->is_visible().value_or(false);
  }
  void close(const char* label) {
    shell_.request_close(label);
    shell_.run_until_idle();
  }

  // Reload threads run synchronously here and the main thread's queue is drained after each
  // termination, so the journal is complete when terminate() returns.
  window_events::WebviewRecovery recovery_{clock_, [](std::function<void()> body) {
                                             body();
                                             return true;
                                           }};
  void terminate(const char* label) {
    auto w = shell_.window(label);
    ASSERT_TRUE(w);
    recovery_.handle_webview_process_terminated(app_, *w);
    shell_.run_until_idle();
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const auto& e : journal_.sink().events_named("web_content_process_terminated"))
      out.push_back(e.fields.at("window").get<std::string>() + ":" + e.fields.at("outcome").get<std::string>());
    return out;
  }

  shell::HeadlessShell shell_;
  app::App app_;
  core::ManualClock clock_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(WindowEventsTest, ClosingALongLivedWindowHidesItAndJournals) {
  close("recorder");
  ASSERT_TRUE(shell_.window("recorder"));
  EXPECT_FALSE(visible("recorder"));
  auto hidden = journal_.sink().events_named("window_hidden");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].fields.at("window"), "recorder");
  close("onboarding");
  EXPECT_FALSE(shell_.window("onboarding"));
}

// The lines of `event` in the process's recorder journal, which is created once for the process
// (in a folder that outlives every test here) and only read afterwards.
size_t recorder_journal_lines(std::string_view event) {
  namespace rd = external_recorder::diagnostics;
  rd::test::start_process_journal();
  EXPECT_TRUE(rd::flush_journal());
  return rd::test::process_journal_event_count(event).value_or(0);
}

// The external recorder's diagnostics log hears each hide; a close that only ends a window does not.
TEST_F(WindowEventsTest, EachHideIsToldToTheRecorderDiagnostics) {
  const size_t before = recorder_journal_lines("window_hidden");
  close("main");
  close("onboarding");
  EXPECT_EQ(recorder_journal_lines("window_hidden"), before + 1);
}

// Hidden with no status area to reach it from, the program would run on unseen: the close asks to
// quit through the quit coordination, and the window stays until the quit is decided.
TEST_F(WindowEventsTest, WithoutAStatusAreaClosingTheMainWindowAsksToQuit) {
  std::vector<std::string> quit_sources;
  app::quit_services(app_).request_app_quit = [&](std::string_view source) -> uint64_t {
    quit_sources.emplace_back(source);
    return 1;
  };
  shell_.set_status_area(false);
  close("main");
  EXPECT_TRUE(visible("main"));
  EXPECT_EQ(quit_sources, (std::vector<std::string>{"other"}));
  EXPECT_TRUE(journal_.sink().events_named("window_hidden").empty());
  auto exits = journal_.sink().events_named("main_exit_observed");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields.at("reason_code"), "blocked_recorder_shutdown_pending");
  close("recorder");  // the other windows still hide
  EXPECT_FALSE(visible("recorder"));
}

// A second start hands over and brings every showing window forward: before the main window was
// ever revealed only what shows; after, the hidden main window comes back with them, its page is
// told, and it ends in front with the focus.
TEST_F(WindowEventsTest, StartingAgainBringsTheMainWindowBackOnceItWasRevealed) {
  // The windows brought forward, and focused, in the order they were, from the log's `from`th entry.
  const auto forward = [this](size_t from) {
    std::vector<std::string> out;
    const auto log = shell_.log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].kind == "window_op" && (log[i].detail.at("op") == "present" || log[i].detail.at("op") == "focus"))
        out.push_back(log[i].detail.at("window").get<std::string>() + ":" + log[i].detail.at("op").get<std::string>());
    return out;
  };
  startup_window::reset_for_tests();
  (void)shell_.window("main")->hide();
  (void)shell_.window("popup")->hide();
  window_events::handle_reopen(app_);
  shell_.run_until_idle();
  ASSERT_EQ(shell_.log("activate").size(), 1u);
  EXPECT_EQ(shell_.log("activate")[0].detail.at("presented"), app::Json::array({"recorder", "onboarding"}));
  EXPECT_EQ(forward(0), (std::vector<std::string>{"recorder:present", "onboarding:present"}));
  EXPECT_FALSE(visible("main"));

  ASSERT_TRUE(startup_window::show_startup_window(*shell_.window("main"), "frontend_committed"));
  (void)shell_.window("main")->hide();
  shell_.run_until_idle();
  const size_t before = shell_.log().size();
  window_events::handle_reopen(app_);
  shell_.run_until_idle();
  EXPECT_TRUE(visible("main"));
  ASSERT_EQ(shell_.log("activate").size(), 2u);
  EXPECT_EQ(shell_.log("activate")[1].detail.at("presented"), app::Json::array({"main", "recorder", "onboarding"}));
  EXPECT_EQ(forward(before),
            (std::vector<std::string>{"main:present", "recorder:present", "onboarding:present", "main:focus"}));
  EXPECT_FALSE(visible("popup"));
  bool told = false;
  for (const auto& e : shell_.log("emit"))
    told = told || (e.detail.at("event") == "vesperlyn:update-activated" && e.detail.at("window") == "main");
  EXPECT_TRUE(told);
  startup_window::reset_for_tests();
}

// Full screen: the main window's page lays itself out again once the change has settled; no other
// window's page hears of it.
TEST_F(WindowEventsTest, AFullScreenChangeOfTheMainWindowTellsItsPage) {
  auto settled = [&](const std::string& label) {
    return std::ranges::count(shell_.eval_log(label).value_or(std::vector<std::string>{}),
                              std::string(titlebar::kFullscreenSettledScript));
  };
  shell_.set_window_fullscreen("main");
  shell_.set_window_fullscreen("recorder");
  shell_.run_until_idle();
  EXPECT_EQ(settled("main"), 1);
  EXPECT_EQ(settled("recorder"), 0);
}

TEST_F(WindowEventsTest, FocusOfTheMainWindowTellsItsPage) {
  shell_.set_window_focus("main", true);
  shell_.set_window_focus("recorder", true);
  shell_.run_until_idle();
  auto emits = shell_.log("emit");
  ASSERT_EQ(emits.size(), 1u);
  EXPECT_EQ(emits[0].detail.at("event"), "vesperlyn:update-activated");
  EXPECT_EQ(emits[0].detail.at("window"), "main");
}

TEST_F(WindowEventsTest, OnboardingTakesOverTheMainWindowsClose) {
  ASSERT_TRUE(onboarding_window::apply_onboarding_window_action(app_, "activate"));
  close("main");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(journal_.sink().events_named("window_hidden").empty());
  EXPECT_EQ(journal_.sink().events_named("close_requested").size(), 1u);
  ASSERT_EQ(shell_.log("emit").size(), 4u);  // to every window's page
  EXPECT_EQ(shell_.log("emit")[0].detail.at("event"), "onboarding-close-requested");
  close("recorder");  // other windows are not taken over
  EXPECT_FALSE(visible("recorder"));

  ASSERT_TRUE(onboarding_window::apply_onboarding_window_action(app_, "deactivate"));
  close("main");
  EXPECT_FALSE(visible("main"));
}

TEST_F(WindowEventsTest, OnboardingQuitClearsTheModeAndHandsTheQuitToTheRecorder) {
  std::vector<std::string> quit_sources;
  bool mode_when_asked = true;
  app::quit_services(app_).request_app_quit = [&](std::string_view source) -> uint64_t {
    quit_sources.emplace_back(source);
    mode_when_asked = onboarding_window::onboarding_mode_active();
    EXPECT_EQ(journal_.sink().events_named("window_state").size(), 1u) << "the quit entry follows the hand-over";
    return 1;
  };
  ASSERT_TRUE(onboarding_window::apply_onboarding_window_action(app_, "activate"));
  ASSERT_TRUE(onboarding_window::apply_onboarding_window_action(app_, "quit"));
  EXPECT_EQ(quit_sources, (std::vector<std::string>{"onboarding"}));
  EXPECT_FALSE(mode_when_asked) << "the mode is cleared before the quit is requested";
  auto states = journal_.sink().events_named("window_state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].fields, (app::Json{{"stage", "quit"}}));
  // A close arriving during the quit is handled as usual: the main window is hidden.
  close("main");
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(journal_.sink().events_named("close_requested").empty());
}

TEST_F(WindowEventsTest, OnboardingQuitWithoutTheRecorderServiceQuitsTheShell) {
  // Asked from inside the loop, as the page's command is: the loop then ends.
  auto run = shell_.run({}, [&] { return onboarding_window::apply_onboarding_window_action(app_, "quit"); });
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(*run, 0);
  auto quits = journal_.sink().events_named("quit_requested");
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].fields.at("source"), "onboarding");
}

TEST_F(WindowEventsTest, ReloadsAtMostTwicePerWindowWithinSixtySeconds) {
  terminate("main");
  clock_.advance(10s);
  terminate("main");
  terminate("main");
  terminate("recorder");  // another key does not count against main
  terminate("popup");
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"main:reloading", "main:reloading", "main:reload_suppressed",
                                                  "recorder:reloading", "other:reloading"}));
  clock_.advance(51s);  // 61 s after the first reload
  terminate("main");
  EXPECT_EQ(outcomes().back(), "main:reloading");
  EXPECT_EQ(window_events::take_webview_termination_count(), 6u);
}

TEST_F(WindowEventsTest, NothingHappensWhileStartupIsBlocked) {
  app_setup::set_database_open_blocked();
  close("recorder");
  close("onboarding");
  shell_.set_window_focus("main", true);
  shell_.run_until_idle();
  terminate("main");
  // Nothing keeps the windows: the shell closes them as it would without our handler.
  EXPECT_FALSE(shell_.window("recorder"));
  EXPECT_FALSE(shell_.window("onboarding"));
  EXPECT_TRUE(journal_.sink().entries().empty());
  EXPECT_TRUE(shell_.log("emit").empty());
  EXPECT_EQ(window_events::take_webview_termination_count(), 0u);
}

}  // namespace
