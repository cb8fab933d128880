/*
 * The pause control is driven here from two sides: the test thread plays the request handler, and
 * an async task plays the worker blocked at a safe point. A manual clock makes the paused times
 * exact, while real time serves only to bound the waits. Tests wait for "paused" before they
 * resume, cancel or advance the clock, because until then the worker may not have reached its safe
 * point. Journal entries are captured and checked for content as well as order.
 */
#include "asr_pause/asr_pause.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/journal.h"
#include "runtime_journal/field_rules.h"

namespace asr_pause {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// clock_ is declared before control_ because the control is built with a reference to it, and
// members are initialised in declaration order.
class PauseTest : public ::testing::Test {
 protected:
  // The worker at its safe point, on its own thread.
  std::future<core::Status> safe_point_async() {
    // The explicit async policy is needed: a deferred task would not start until get(), and the
    // state would never reach "paused".
    return std::async(std::launch::async, [this] { return control_->pause_point(stop_); });
  }
  // Hang guard: the paused worker is seen through the state, which it sets before waiting.
  bool await_state(std::string_view name) {
    // 20000 sleeps of at least 1 ms give the worker some 20 seconds before the test gives up.
    for (int i = 0; i < 20000; ++i) {
      if (control_->current_state_name() == name) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Besides listing the names in order, this checks that every entry passes the journal's own
  // field rules and carries the task id from the context.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : journal_.sink().entries()) {
      EXPECT_EQ(e.module, "pipeline");
      EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.event << e.fields.dump();
      EXPECT_EQ(e.fields.value("task_id", ""), "3b241101-e2bb-4255-8caf-4136c566a962");
      out.push_back(e.event);
    }
    return out;
  }
  uint64_t elapsed_of(std::string_view event) {
    // Returns from the first matching entry. Without one, the largest 64-bit value comes back,
    // which cannot be mistaken for an expected time.
    for (auto& e : journal_.sink().events_named(event)) return e.fields["elapsed_ms"].get<uint64_t>();
    return ~0ull;
  }

  runtime_journal::ScopedCapture journal_;
  core::ManualClock clock_;
  std::shared_ptr<AsrPauseControl> control_ =
      AsrPauseControl::create(Json{{"task_id", "3b241101-e2bb-4255-8caf-4136c566a962"}}, clock_);
  std::atomic<uint32_t> stop_{0};
};

TEST_F(PauseTest, PauseSafePointResumeJournalsThePausedTimeAndAddsItToTheTotal) {
  control_->begin_running();
  ASSERT_TRUE(control_->request_change(true));
  auto worker = safe_point_async();
  ASSERT_TRUE(await_state("paused"));
  // The extra 700 microseconds show that the time is cut to whole milliseconds: 1500 is expected,
  // not 1501.
  clock_.advance(1500ms + 700us);
  ASSERT_TRUE(control_->request_change(false));
  // A bounded wait comes before get(), so a worker that never wakes is reported as a failure at
  // this line.
  ASSERT_EQ(worker.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(worker.get());
  EXPECT_EQ(control_->current_state_name(), "running");
  EXPECT_EQ(events(), (std::vector<std::string>{"pause_requested", "paused", "resume_requested", "resumed"}));
  EXPECT_EQ(elapsed_of("paused"), 0u);
  EXPECT_EQ(elapsed_of("resumed"), 1500u);
  EXPECT_EQ(control_->paused_total_ms(), 1500u);
}

TEST_F(PauseTest, AResumeBeforeTheSafePointIsRefusedAndTheWorkerStillPauses) {
  control_->begin_running();
  ASSERT_TRUE(control_->request_change(true));
  // A resume is refused while the pause is still pending, and the state stays "pausing", so the
  // worker started below does pause.
  EXPECT_EQ(control_->request_change(false).error().message, kNotRunning);
  EXPECT_EQ(control_->current_state_name(), "pausing");
  auto worker = safe_point_async();
  ASSERT_TRUE(await_state("paused"));
  ASSERT_TRUE(control_->request_change(false));
  ASSERT_EQ(worker.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(worker.get());
}

TEST_F(PauseTest, ACancelWhilePausedWakesTheWorkerWithCancelledAndJournalsTheInterruption) {
  control_->begin_running();
  ASSERT_TRUE(control_->request_change(true));
  auto worker = safe_point_async();
  ASSERT_TRUE(await_state("paused"));
  clock_.advance(250ms);
  // The stop value is set before the notification, since the woken worker reads it to decide
  // whether to leave. A value of 2 shows that anything but 0 cancels.
  stop_ = 2;
  control_->notify_state_changed();
  ASSERT_EQ(worker.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(worker.get().error().message, kCancelled);
  EXPECT_EQ(control_->current_state_name(), std::nullopt);
  EXPECT_EQ(elapsed_of("pause_interrupted"), 250u);
}

TEST_F(PauseTest, ACancelWhileRunningFailsTheNextSafePointWithoutAJournalEntry) {
  control_->begin_running();
  stop_ = 1;
  // This can run on the test thread, because a stop value that is already set makes pause_point
  // return without waiting.
  EXPECT_EQ(control_->pause_point(stop_).error().message, kCancelled);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(control_->current_state_name(), std::nullopt);
}

TEST_F(PauseTest, FinishHonoursAPauseRequestedAfterTheLastWindow) {
  control_->begin_running();
  ASSERT_TRUE(control_->request_change(true));
  // finish_running blocks here as pause_point does, so it needs its own thread until the resume
  // below.
  auto finish = std::async(std::launch::async, [this] { return control_->finish_running(stop_, true); });
  ASSERT_TRUE(await_state("paused"));
  ASSERT_TRUE(control_->request_change(false));
  ASSERT_EQ(finish.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(finish.get());
  EXPECT_EQ(control_->current_state_name(), std::nullopt);
  // Without the flag a pending pause is dropped.
  control_->begin_running();
  ASSERT_TRUE(control_->request_change(true));
  EXPECT_TRUE(control_->finish_running(stop_, false));
  EXPECT_EQ(control_->current_state_name(), std::nullopt);
}

TEST_F(PauseTest, RequestsThatDoNotFitTheStateAreRefusedAndChangeNothing) {
  // `idle` skips begin_running, `pause` is the request under test, and `ok` and `after` are the
  // expected answer and state. A resume while running and a second pause while pausing both
  // succeed without changing the state.
  struct Case {
    std::vector<bool> setup;  // requests made after begin_running (true = pause)
    bool idle;
    bool pause;
    bool ok;
    std::optional<std::string_view> after;
  };
  const Case cases[] = {
      {{}, true, true, false, std::nullopt},   {{}, true, false, false, std::nullopt},
      {{}, false, false, true, "running"},     {{true}, false, true, true, "pausing"},
      {{true}, false, false, false, "pausing"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh control, so no state carries over. Its numeric task id makes
    // context_task_id return an empty string.
    auto control = AsrPauseControl::create(Json{{"task_id", 7}}, clock_);
    if (!c.idle) control->begin_running();
    for (bool p : c.setup) ASSERT_TRUE(control->request_change(p));
    auto r = control->request_change(c.pause);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message, kNotRunning);
    }
    EXPECT_EQ(control->current_state_name(), c.after);
    EXPECT_EQ(control->context_task_id(), "");  // not a string
  }
  EXPECT_EQ(control_->context_task_id(), "3b241101-e2bb-4255-8caf-4136c566a962");
}

}  // namespace
}  // namespace asr_pause
