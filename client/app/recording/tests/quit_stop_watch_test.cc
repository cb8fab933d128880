/*
 * Runs the quit-stop watcher on the test's own thread against a scripted clock, so long waits pass
 * at once and whatever happens meanwhile is a callback set for an instant. A fixture ties together
 * the clock, the shared stop state and both ends of the one-shot channel. Callbacks have to be
 * scheduled before the run, which moves the receiver into the watch, so a fixture serves one run.
 * The run returns the captured slow-wait entries. The last test uses the real clock and the real
 * thread instead.
 */
#include "recording/quit_stop_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "core/journal.h"
#include "runtime_journal/field_rules.h"

namespace recording {
namespace {

constexpr const char* kRequested = "11111111-1111-4111-8111-111111111111";
constexpr const char* kStopping = "22222222-2222-4222-8222-222222222222";

using namespace std::chrono_literals;

// A manual clock that runs scripted actions when time passes their instants, as the recording
// service would while the watcher sleeps.
class ScriptedClock final : public core::Clock {
 public:
  WallTime wall_now() const override { return WallTime{} + (now() - MonoTime{}); }
  MonoTime mono_now() const override { return now(); }
  // Moves time to each due action's instant, runs it, then moves on to the target. With an action
  // at 4 s, a 5 s sleep from zero sets the time to 4 s, runs the action and ends at 5 s. The
  // cancel flag is ignored.
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* = nullptr) const override {
    const MonoTime target = now() + d;
    while (true) {
      std::function<void()> action;
      {
        std::lock_guard lock(mu_);
        auto it = actions_.begin();
        // An action due exactly at the target still runs before the sleep returns.
        if (it == actions_.end() || it->first > target) break;
        now_ = it->first;
        action = std::move(it->second);
        actions_.erase(it);
      }
      // The lock is released by now, because an action may read the clock or schedule another one,
      // and the mutex is not recursive.
      action();
    }
    std::lock_guard lock(mu_);
    // An action may itself have slept past the target; time must not go back.
    if (now_ < target) now_ = target;
    return true;
  }
  void at(std::chrono::milliseconds t, std::function<void()> f) {
    std::lock_guard lock(mu_);
    actions_.emplace(MonoTime{} + t, std::move(f));
  }

 private:
  MonoTime now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  mutable std::mutex mu_;
  mutable MonoTime now_{};
  // A multimap keeps actions that share an instant in the order they were added.
  mutable std::multimap<MonoTime, std::function<void()>> actions_;
};

struct Fixture {
  ScriptedClock clock;
  std::shared_ptr<QuitStopState> state;
  core::OneShotSender<bool> sender;
  core::OneShot<bool> receiver;

  explicit Fixture(std::optional<std::string> requested = kRequested, bool screenshot = false)
      : state(std::make_shared<QuitStopState>(std::move(requested), 7, screenshot)) {
    auto [s, r] = core::make_oneshot<bool>();
    sender = std::move(s);
    receiver = std::move(r);
  }
  void finish_at(std::chrono::milliseconds t) {
    // The callback holds the fixture's address, so the fixture must outlive the run.
    clock.at(t, [this] {
      state->mark_finished();
      sender.send(true);
    });
  }
  std::vector<runtime_journal::Entry> run() {
    runtime_journal::ScopedCapture journal;
    watch_quit_stop(QuitStopWatch{std::move(receiver), MonoTime(), state, &clock});
    auto entries = journal.sink().events_named("quit_stop_wait_slow");
    // Each entry must also pass the journal's own field rules, not just match the test's
    // expectations.
    for (const auto& e : entries) EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
    return entries;
  }
  using MonoTime = core::Clock::MonoTime;
};

// The thresholds seen here are 5 s and 30 s: an end at 2 s gives no entry, one at 10 s gives one,
// and no end gives two.
TEST(QuitStopWatch, WritesOneEntryPerThresholdTheStopIsStillRunningAt) {
  {
    Fixture f;
    f.finish_at(2000ms);
    EXPECT_TRUE(f.run().empty());
  }
  {
    Fixture f;
    f.finish_at(10000ms);
    auto entries = f.run();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].module, "app");
    EXPECT_EQ(entries[0].fields["waited_ms"], 5000);
    EXPECT_EQ(entries[0].fields["quit_generation"], 7);
    EXPECT_EQ(entries[0].fields["last_stage"], "input_activity_wait");
    EXPECT_EQ(entries[0].fields["session_id"], kRequested);
  }
  {
    Fixture f(std::nullopt, true);  // never finishes; moves on between the checks
    f.clock.at(6000ms, [&f] {
      f.state->set_stage(QuitStopStage::CaptureStopped);
      f.state->set_stopping_session(kStopping);
      // The first name stays: the entry at 30 s still carries the id set just before.
      f.state->set_stopping_session("ignored");
    });
    auto entries = f.run();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fields["waited_ms"], 5000);
    EXPECT_EQ(entries[0].fields["last_stage"], "screenshot_wait");
    EXPECT_FALSE(entries[0].fields.contains("session_id"));
    EXPECT_EQ(entries[1].fields["waited_ms"], 30000);
    EXPECT_EQ(entries[1].fields["last_stage"], "capture_stopped");
    EXPECT_EQ(entries[1].fields["session_id"], kStopping);
  }
}

TEST(QuitStopWatch, SessionIdFollowsTheStageAndIsLeftOutWhenUnknown) {
  {
    Fixture f(std::nullopt);
    f.state->set_stage(QuitStopStage::Queued);
    auto entries = f.run();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].fields["last_stage"], "queued");
    EXPECT_FALSE(entries[0].fields.contains("session_id"));
  }
  {
    Fixture f(kRequested);
    // From this stage on the requested id no longer counts, even though the fixture has one.
    f.state->set_stage(QuitStopStage::RecorderReceived);  // the worker has not named its session yet
    auto entries = f.run();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].fields.contains("session_id"));
  }
  EXPECT_EQ(quit_stop_stage_name(0x7f), "committed");
  // The finished bit is left out of the naming, so the stage beneath it still shows.
  EXPECT_EQ(quit_stop_stage_name(kQuitStopFinishedBit | 6), "wav_finalized");
}

TEST(QuitStopWatch, AFinishedBitOrAClosedChannelEndsTheWatchWithoutEntries) {
  {
    Fixture f;
    f.clock.at(4000ms, [&f] { f.state->mark_finished(); });  // the completion message is still on its way
    EXPECT_TRUE(f.run().empty());
  }
  {
    Fixture f;
    // Overwriting the sender destroys the old one, which closes the channel without a value.
    f.clock.at(1000ms, [&f] { f.sender = core::OneShotSender<bool>(); });  // the stop's sender went away
    EXPECT_TRUE(f.run().empty());
  }
}

TEST(QuitStopWatch, TheDetachedThreadEndsWhenTheStopEnds) {
  auto state = std::make_shared<QuitStopState>(std::nullopt, 1, false);
  auto [sender, receiver] = core::make_oneshot<bool>();
  runtime_journal::ScopedCapture journal;
  ASSERT_TRUE(start_quit_stop_watcher(QuitStopWatch{std::move(receiver), core::real_clock().mono_now(), state}));
  sender.send(true);
  EXPECT_TRUE(journal.sink().events_named("quit_stop_wait_slow").empty());
}

}  // namespace
}  // namespace recording
