/*
 * Checks how a request to quit the app is decided, answered and journalled. request_app_quit hands
 * a coordinator body to a runner supplied by the caller; the fixture either runs it at once or
 * holds it back to create overlaps. The coordinator reaches the app through QuitPorts, whose fakes
 * log their calls and return scripted answers. Flags and the generation number live in the
 * process-wide ds::quit_state(), so they outlast a single test and need resetting. A refusal is
 * journalled by the coordinator itself, an allowed quit when complete_quit runs.
 */
#include "external_recorder/quit_coordinator.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/journal.h"
#include "external_recorder/recorder_service.h"
#include "runtime_journal/field_rules.h"

namespace external_recorder {
namespace {

namespace ds = diagnostic_startup;
using core::json::Value;

// Records every call the coordinator makes; each test scripts the answers it needs.
class QuitCoordinatorTest : public ::testing::Test {
 protected:
  // Clears what an earlier quit left in the shared state. The generation counter is not reset, so
  // tests must compare with the number a request returned and not with a fixed one. One test also
  // calls this midway to start afresh after an allowed quit.
  void SetUp() override {
    ds::QuitState& s = ds::quit_state();
    s.quit_in_progress = false;
    s.quit_allowed = false;
    // `pending` is changed under slot_mu; the two flags above are set without it.
    std::lock_guard lock(s.slot_mu);
    s.pending.reset();
  }

  // The lambdas capture the fixture and read its members when called, so a test can change an
  // answer after the ports were built.
  QuitPorts ports() {
    QuitPorts p;
    p.transfer_in_progress = [this] { return transfer; };
    p.present_main_window = [this] {
      calls.push_back("present_main");
      return true;
    };
    p.current_locale = [] { return std::string("de"); };
    // Puts the locale in front of the key, so an expected text such as `de:Keep downloading`
    // proves that both were passed on.
    p.translate = [](const std::string& locale, std::string_view key) { return locale + ":" + std::string(key); };
    p.ask = [this](const QuitPorts::Dialog& d) {
      dialogs.push_back(d);
      if (on_ask) on_ask();
      return confirm;
    };
    p.begin_shutdown = [this]() -> core::Status {
      // Logged before the failure is returned, so a refused shutdown still shows up in `calls`.
      // The stop port does the same ahead of its throw.
      calls.push_back("begin_shutdown");
      if (shutdown_error) return core::fail(*shutdown_error);
      return {};
    };
    p.request_stop_for_quit = [this](uint64_t) -> core::Result<Value> {
      calls.push_back("stop");
      if (stop_throws) throw std::runtime_error("worker gone");
      return stop_answer;
    };
    p.clear_recorder_quit_flag = [this] { calls.push_back("clear_quit_flag"); };
    p.show_recorder = [this] { calls.push_back("show"); };
    p.lifecycle_complete = [this](uint64_t g, bool allow) { lifecycle.emplace_back(g, allow); };
    p.exit_app = [this](int code) {
      calls.push_back("exit:" + std::to_string(code));
      // Has to be checked inside the port: once the quit is over, the order of the flag and the
      // exit call can no longer be seen.
      EXPECT_TRUE(ds::quit_state().quit_allowed.load()) << "the flag is set before the exit is asked";
    };
    return p;
  }

  // Requests a quit whose coordinator runs at once on this thread.
  uint64_t quit() {
    // The runner calls the body directly, so by the time this returns the quit has been decided
    // and the logs are complete. Returning true tells the request that its coordinator was
    // started.
    return request_app_quit("app_menu", [this] { return ports(); }, core::real_clock(),
                            [](std::function<void()> body) {
                              body();
                              return true;
                            });
  }

  // Besides collecting the outcomes, holds each one against the journal's field rules, so a field
  // the rules do not admit fails the test that caused it.
  std::vector<runtime_journal::Entry> completed() {
    auto entries = journal.sink().events_named("quit_completed");
    for (const auto& e : entries) EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
    return entries;
  }

  runtime_journal::ScopedCapture journal;
  bool transfer = false;
  bool confirm = true;
  std::optional<std::string> shutdown_error;
  // Decides the recorded reason: a null value leads to `no_recording`, an object to
  // `recording_saved`, and a failure to `stop_failed`.
  core::Result<Value> stop_answer = Value(nullptr);
  bool stop_throws = false;
  std::function<void()> on_ask;
  std::vector<std::string> calls;
  std::vector<QuitPorts::Dialog> dialogs;
  std::vector<std::pair<uint64_t, bool>> lifecycle;
};

TEST_F(QuitCoordinatorTest, AQuitWithNothingRunningIsAllowedAndRecordedWhenTheExitIsAccepted) {
  const uint64_t gen = quit();
  EXPECT_TRUE(dialogs.empty());
  // Order matters here: shutdown is begun before the stop is asked for, and the exit comes last.
  EXPECT_EQ(calls, (std::vector<std::string>{"begin_shutdown", "stop", "exit:0"}));
  EXPECT_EQ(lifecycle, (std::vector<std::pair<uint64_t, bool>>{{gen, true}}));
  EXPECT_TRUE(completed().empty()) << "the exit path records the allowed outcome";
  // Plays the part of the exit path, which the fake exit port does not run.
  ds::complete_quit();
  auto done = completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["allowed"], true);
  EXPECT_EQ(done[0].fields["reason_code"], "no_recording");
  EXPECT_EQ(done[0].fields["quit_generation"], gen);

  // Any session object will do; it stands for a recording that was stopped and kept.
  stop_answer = Value{{"session_id", "s"}};
  SetUp();
  quit();
  ds::complete_quit();
  // The first quit's record is still in the journal, so the newest one is read.
  EXPECT_EQ(completed().back().fields["reason_code"], "recording_saved");
}

// Declining the dialog must end the attempt before shutdown is begun, and must lower the
// in-progress flag, or the next request would start no coordinator.
TEST_F(QuitCoordinatorTest, KeepingTheDownloadRefusesAndTheNextQuitAsksAgain) {
  transfer = true;
  confirm = false;
  const uint64_t gen = quit();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].ok_label, "de:Cancel download and quit");
  EXPECT_EQ(dialogs[0].cancel_label, "de:Keep downloading");
  EXPECT_EQ(dialogs[0].title, "de:Download in progress");
  EXPECT_TRUE(dialogs[0].attach_to_main);
  EXPECT_EQ(calls, (std::vector<std::string>{"present_main"})) << "no recorder work is touched";
  EXPECT_EQ(lifecycle, (std::vector<std::pair<uint64_t, bool>>{{gen, false}}));
  EXPECT_FALSE(ds::quit_state().quit_in_progress.load());
  auto done = completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["allowed"], false);
  EXPECT_EQ(done[0].fields["reason_code"], "cancelled");

  confirm = true;
  // The transfer is still running, so the dialog appears a second time. The refused quit used up
  // its number, hence gen + 1.
  EXPECT_EQ(quit(), gen + 1);
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(calls.back(), "exit:0");
}

TEST_F(QuitCoordinatorTest, RefusalsNameWhatFailed) {
  shutdown_error = "A firmware upgrade is running";
  quit();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, "de:A firmware upgrade is running");
  EXPECT_EQ(dialogs[0].title, "de:Unable to quit yet");
  // No cancel label: there is nothing to choose, the dialog just reports the failure.
  EXPECT_FALSE(dialogs[0].cancel_label);
  EXPECT_EQ(completed().back().fields["reason_code"], "external_recorder_shutdown_failed");

  shutdown_error.reset();
  stop_answer = core::fail("disk full");
  calls.clear();
  quit();
  // Here shutdown had already begun when the stop failed, so the recorder's own quit flag is
  // cleared and its window is shown again.
  EXPECT_EQ(calls, (std::vector<std::string>{"begin_shutdown", "stop", "clear_quit_flag", "show"}));
  EXPECT_EQ(completed().back().fields["reason_code"], "stop_failed");
  EXPECT_EQ(completed().back().fields["allowed"], false);
  EXPECT_FALSE(ds::quit_state().quit_allowed.load());
  EXPECT_FALSE(ds::quit_state().quit_in_progress.load());
}

// The runner calls the body with no handler of its own, so an exception that escaped would fail
// the test. The quit must still answer false, journal one outcome and lower the flag.
TEST_F(QuitCoordinatorTest, ACoordinatorThatUnwindsStillAnswersAndRecordsOnce) {
  stop_throws = true;
  const uint64_t gen = quit();
  EXPECT_EQ(lifecycle, (std::vector<std::pair<uint64_t, bool>>{{gen, false}}));
  auto done = completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["reason_code"], "coordinator_unwound");
  EXPECT_FALSE(ds::quit_state().quit_in_progress.load());
}

// Storing the body without running it keeps the first quit undecided, with its flag raised, while
// the second request arrives.
TEST_F(QuitCoordinatorTest, ASecondRequestWhileTheFirstDecidesStartsNoSecondCoordinator) {
  std::function<void()> first;
  const uint64_t gen = request_app_quit("tray", [this] { return ports(); }, core::real_clock(),
                                        [&](std::function<void()> body) {
                                          first = std::move(body);
                                          return true;
                                        });
  int started = 0;
  EXPECT_EQ(request_app_quit("app_menu", [this] { return ports(); }, core::real_clock(),
                             [&](std::function<void()>) { return ++started, true; }),
            gen);
  // The second runner was not called; the request returned the first one's generation instead, and
  // both are journalled under that number.
  EXPECT_EQ(started, 0);
  auto requests = journal.sink().events_named("quit_requested");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].fields["quit_generation"], gen);
  first();
  EXPECT_EQ(calls.back(), "exit:0");
}

// The flag is raised under the lock recorder operations begin under, and the lock is free again
// before the coordinator starts: an operation asking then is refused, none slips in between.
TEST_F(QuitCoordinatorTest, TheQuitFlagIsRaisedUnderTheRecorderOperationLock) {
  const auto service = RecorderService::create(RecorderServicePorts{});
  // Empty optionals make a callback that was not called differ from one that saw false or an
  // error.
  std::optional<bool> raised_when_locked;
  std::optional<std::string> operation_at_start;
  const uint64_t gen = request_app_quit(
      "app_menu", [this] { return ports(); }, core::real_clock(),
      [&](std::function<void()>) {
        // Runs when the coordinator would start: the operation lock can be taken again, and the
        // raised flag makes the service refuse.
        auto claimed = service->begin_operation();
        operation_at_start = claimed ? "began" : claimed.error().message;
        return true;
      },
      {},
      [&] {
        // Takes the lock first and then reads the flag. Seeing false shows that the flag goes up
        // after this callback returns, while the returned lock is still held by the request.
        auto held = service->lock_operation_start();
        raised_when_locked = ds::quit_state().quit_in_progress.load();
        return held;
      });
  EXPECT_NE(gen, 0u);
  EXPECT_EQ(raised_when_locked, false);
  EXPECT_EQ(operation_at_start, "Vesperlyn is handling a quit request");
  // The runner did not run the body, so nothing has lowered the flag.
  EXPECT_TRUE(ds::quit_state().quit_in_progress.load());
}

TEST_F(QuitCoordinatorTest, ALateCoordinatorLeavesTheNewerRequestsFlagAlone) {
  // Sets up a refusal, since that is the outcome after which a coordinator lowers the flag.
  transfer = true;
  confirm = false;
  std::function<void()> first;
  request_app_quit("tray", [this] { return ports(); }, core::real_clock(), [&](std::function<void()> body) {
    first = std::move(body);
    return true;
  });
  ds::quit_state().generation.fetch_add(1);  // a newer request took over meanwhile
  first();
  // The coordinator's generation no longer matches, so the flag belongs to the newer request.
  // Lowering it would let another quit start beside that one. The older outcome is still
  // journalled.
  EXPECT_TRUE(ds::quit_state().quit_in_progress.load());
  EXPECT_EQ(completed().back().fields["reason_code"], "cancelled");
}

}  // namespace
}  // namespace external_recorder
