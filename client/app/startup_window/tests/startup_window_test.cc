#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_setup/startup_flags.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/journal.h"
#include "shell/headless/headless_shell.h"
#include "startup_window/startup_window.h"
#include "testing/temp_dir.h"

namespace startup_window {
namespace {

using namespace std::chrono_literals;

class StartupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    app_setup::clear_database_open_blocked_for_tests();
    app.clock = &clock;
    ASSERT_TRUE(shell_.create_window({.label = "main", .url = "app://localhost/index.html", .visible = false}));
    ASSERT_TRUE(shell_.create_window({.label = "recording-popover", .url = "app://localhost/index.html"}));
  }
  void TearDown() override {
    app.tasks.wait_idle();
    reset_for_tests();
    app_setup::clear_database_open_blocked_for_tests();
  }
  bool main_visible() { return *shell_.window("main")->is_visible(); }
  std::vector<runtime_journal::Entry> shows() { return capture.sink().events_named("startup_window_show"); }

  runtime_journal::ScopedCapture capture;
  core::ManualClock clock;
  vtest::TempDir dir;
  shell::HeadlessShell shell_;
  app::App app{shell_, dir.path()};
};

TEST_F(StartupWindow, WithoutAReportTheFallbackShowsTheWindowAfterTwelveSeconds) {
  start(app);
  app.tasks.wait_idle();  // the manual clock lets the fallback's 12 s pass at once
  shell_.run_until_idle();
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].fields.at("reason_code"), "timeout");
  EXPECT_EQ(shows()[0].fields.at("elapsed_ms"), 12000u);
  EXPECT_TRUE(main_visible());
  // A later report is a silent no-op.
  EXPECT_TRUE(frontend_committed(app, "main"));
  EXPECT_EQ(shows().size(), 1u);
}

TEST_F(StartupWindow, CommittedBeforeTheFallbackShowsOnceWithTheReadinessReason) {
  clock.advance(3s);
  EXPECT_TRUE(frontend_committed(app, "main"));
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(frontend_committed(app, "main"));  // twice: one show, one event
  startup_timeout_task(app);
  shell_.run_until_idle();
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].fields.at("reason_code"), "frontend_committed");
  EXPECT_EQ(shows()[0].fields.at("outcome"), "ok");
  EXPECT_TRUE(shows()[0].fields.at("elapsed_ms").is_null());  // start() never ran in this test
}

// Work held for the first show runs once, after the window is visible, whichever path shows it;
// work given afterwards runs at once; a blocked start-up runs none of it.
TEST_F(StartupWindow, WorkWaitingForTheFirstShowRunsOnceTheWindowIsVisible) {
  std::vector<std::string> ran;
  after_first_show([&] { ran.push_back(main_visible() ? "first, visible" : "first, hidden"); });
  after_first_show([&] { ran.push_back("second"); });
  app_setup::set_database_open_blocked();
  EXPECT_TRUE(frontend_committed(app, "main"));
  EXPECT_TRUE(ran.empty()) << "a blocked start-up never shows the window";
  app_setup::clear_database_open_blocked_for_tests();
  start(app);
  app.tasks.wait_idle();
  shell_.run_until_idle();  // the fallback shows it
  EXPECT_EQ(ran, (std::vector<std::string>{"first, visible", "second"}));
  EXPECT_TRUE(frontend_committed(app, "main"));
  after_first_show([&] { ran.push_back("late"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"first, visible", "second", "late"}));
}

TEST_F(StartupWindow, OnlyTheMainWindowMayReportReadiness) {
  auto r = frontend_committed(app, "recording-popover");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Only the main window can report startup readiness");
  EXPECT_FALSE(main_visible());
  EXPECT_TRUE(shows().empty());
}

TEST_F(StartupWindow, BlockedStartUpNeverShowsTheWindow) {
  app_setup::set_database_open_blocked();
  EXPECT_TRUE(frontend_committed(app, "main"));
  start(app);
  app.tasks.wait_idle();
  shell_.run_until_idle();
  EXPECT_FALSE(main_visible());
  EXPECT_TRUE(shows().empty());
  EXPECT_FALSE(window_shown());
}

TEST_F(StartupWindow, TheFallbackWithoutAMainWindowRecordsNothing) {
  shell_.request_close("main");
  shell_.run_until_idle();
  startup_timeout_task(app);
  shell_.run_until_idle();
  EXPECT_TRUE(shows().empty());
}

// A clock on which time does not pass: a sleep lasts until it is cancelled (or, so that a test of
// an uncancellable sleep still ends, until a minute of real time).
class StalledClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)); }
  MonoTime mono_now() const override { return MonoTime(std::chrono::hours(1)); }
  bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag* cancel) const override {
    {
      std::lock_guard lock(mu_);
      ++sleepers_;
      cv_.notify_all();
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!(cancel && cancel->cancelled()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool cancelled = cancel && cancel->cancelled();
    std::lock_guard lock(mu_);
    if (cancelled) ++cancelled_;
    return !cancelled;
  }
  void wait_for_sleeper() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ > 0; });
  }
  int cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int sleepers_ = 0;   // guarded by mu_
  mutable int cancelled_ = 0;  // guarded by mu_
};

TEST_F(StartupWindow, QuittingBeforeTheFallbackCancelsItInsteadOfWaitingItOut) {
  StalledClock stalled;
  app.clock = &stalled;
  start(app);
  stalled.wait_for_sleeper();
  app.tasks.shutdown();  // what the entry does once the event loop has ended
  EXPECT_EQ(stalled.cancelled(), 1);
  shell_.run_until_idle();
  EXPECT_TRUE(shows().empty());
  EXPECT_FALSE(main_visible());
  app.clock = &clock;
}

TEST_F(StartupWindow, TheExitRecordSitsBetweenTwoBoundedFlushes) {
  std::vector<std::chrono::milliseconds> bounds;
  int calls = 0;
  const bool second = record_exit_observed([&](std::chrono::milliseconds bound) {
    bounds.push_back(bound);
    return ++calls == 2;  // the first flush times out, the second completes
  });
  EXPECT_TRUE(second);
  EXPECT_EQ(bounds, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  auto exits = capture.sink().events_named("main_exit_observed");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields,
            (core::json::Value{{"flush_ok", false}, {"outcome", "exit_observed"}, {"gap", "cleanup_completion_unknown"}}));
}

}  // namespace
}  // namespace startup_window
