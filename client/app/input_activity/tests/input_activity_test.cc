// The input-activity gate over a recorded watch operation: one switch at a time, none once the
// recording service shuts down.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input_activity/input_activity.h"

namespace {

using namespace std::chrono_literals;
using recording::input_activity::RecordingShutdown;
using Json = core::json::Value;

// Runs switches against a watch operation that logs "enter" and "exit" and can be parked in
// between, so a test can look at the gate while a switch is still inside. `mu_` and `cv_` tie the
// test thread to the threads running switches and are separate from `state_.mu`, which guards only
// the shutdown flag.
class InputActivityGate : public ::testing::Test {
 protected:
  InputActivityGate() {
    // The watch operation: records each call's start and end, and can be held inside.
    watch_ = [this](bool watching) -> core::Result<Json> {
      // The wait below gives `mu_` up while a call is parked, so this mutex does not itself keep
      // calls apart. Two overlapping switches would show as "on:enter", "off:enter" in the log.
      std::unique_lock lock(mu_);
      calls_.push_back(std::string(watching ? "on" : "off") + ":enter");
      ++inside_;
      // One condition variable serves two predicates, `inside_ > 0` and `!hold_`, so both
      // notifiers wake all waiters.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      calls_.push_back(std::string(watching ? "on" : "off") + ":exit");
      --inside_;
      if (fail_with_) return core::fail(*fail_with_);
      return Json{{"watching", watching}};
    };
  }
  ~InputActivityGate() override { release(); }

  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Call `hold()` before starting the switch. Otherwise the call may enter and leave before this
  // predicate is looked at, and the wait would not end.
  void wait_inside() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ > 0; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Takes `state_.mu` alone, so the flag can be set while a switch is still inside the watch.
  void shut_down() {
    std::lock_guard lock(state_.mu);
    state_.shutting_down = true;
  }

  recording::input_activity::Watch watch_;
  RecordingShutdown state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
  int inside_ = 0;                  // guarded by mu_
  bool hold_ = false;               // guarded by mu_
  // Tests set this without the lock, so only while no switch is running.
  std::optional<std::string> fail_with_;
};

TEST_F(InputActivityGate, PassesTheWatchResultOnUnchanged) {
  auto on = recording::input_activity::set_watching(watch_, true, state_);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(*on, (Json{{"watching", true}}));
  fail_with_ = "Meeting app observation is unavailable.";
  auto off = recording::input_activity::set_watching(watch_, false, state_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "Meeting app observation is unavailable.");
  EXPECT_EQ(calls(), (std::vector<std::string>{"on:enter", "on:exit", "off:enter", "off:exit"}));
}

// Switching off is refused just like switching on, and the empty log shows that neither call got
// as far as the watch.
TEST_F(InputActivityGate, OnceShuttingDownNoSwitchReachesTheWatch) {
  shut_down();
  for (bool watching : {true, false}) {
    auto r = recording::input_activity::set_watching(watch_, watching, state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Recorder is unavailable");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(InputActivityGate, TheQuitWaitReturnsOnlyAfterTheSwitchInsideTheWatchAndLaterOnesAreRefused) {
  hold();
  // `std::launch::async` is needed: a deferred call would run only at `get()`, and `wait_inside()`
  // would block for good.
  auto first = std::async(std::launch::async, [&] { return recording::input_activity::set_watching(watch_, true, state_); });
  wait_inside();
  // As the quit sequence does: the flag first, then the wait.
  shut_down();
  auto waited = std::async(std::launch::async, [&] {
    recording::input_activity::wait_until_idle();
    // The log is copied in the waiting thread right after the wait returns, so an early return
    // would be missing "on:exit".
    return calls();
  });
  // The switch that started before the flag still finishes, and the wait saw it finish.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "the wait returned while a switch was inside";
  release();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(waited.get(), (std::vector<std::string>{"on:enter", "on:exit"}));
  auto later = recording::input_activity::set_watching(watch_, false, state_);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "Recorder is unavailable");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(InputActivityGate, TwoSwitchesNeverRunAtOnce) {
  hold();
  auto first = std::async(std::launch::async, [&] { return recording::input_activity::set_watching(watch_, true, state_); });
  wait_inside();
  // The timeout alone could also mean a thread that is slow to start. The order of the log at the
  // end is what proves that the two did not overlap.
  auto second = std::async(std::launch::async, [&] { return recording::input_activity::set_watching(watch_, false, state_); });
  // The second switch must stay out of the watch while the first is inside it.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(calls(), (std::vector<std::string>{"on:enter", "on:exit", "off:enter", "off:exit"}));
}

TEST(InputActivityBody, WatchingIsTrueUnlessTheBodySaysFalse) {
  struct Case {
    const char* body;
    bool watching;
  };
  // Only a JSON boolean `false` switches off: the string "false", the number 0, null and a body
  // that is not an object all read as true.
  for (const Case& c : {Case{"{}", true}, Case{R"({"watching":false})", false}, Case{R"({"watching":true})", true},
                        Case{R"({"watching":"false"})", true}, Case{R"({"watching":0})", true},
                        Case{R"({"watching":null})", true}, Case{"[]", true}})
    EXPECT_EQ(recording::input_activity::watching_of(Json::parse(c.body)), c.watching) << c.body;
}

}  // namespace
