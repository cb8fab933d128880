// The Recorder's own surface: reads of the shared state (never stuck behind a held lock for the
// quit flow), the exit commands, and the window commands it runs on the main thread of a headless
// shell while the caller waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app_runtime/app.h"
#include "app_setup/recorder_windows.h"
#include "recording/recorder_front.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "recording_windows/tray.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using core::json::Value;
using recording::Recorder;
using recording::RecorderFront;
using recording::SessionGlance;
using namespace std::chrono_literals;

// Sets just the two fields the readers under test look at; the rest of the session keeps its
// defaults.
recording::Session session_with(const std::string& id, const std::string& live_model) {
  recording::Session s;
  s.id = id;
  s.live_model = live_model;
  return s;
}

TEST(RecorderState, BusyGlanceAndLiveModelFollowTheSharedState) {
  struct Case {
    const char* name;
    std::string phase;
    std::optional<recording::Session> session;
    bool poisoned;
    bool busy;
    SessionGlance glance;
    std::optional<std::string> live_model;
  };
  // A phase alone can make the recorder busy: "starting" does so without a session, "saving" does
  // not. An empty live model reads as none, and a poisoned lock hides even a full session: "s-3"
  // with model "base" gives not busy, an empty glance and no model.
  const std::vector<Case> cases = {
      {"idle", "idle", std::nullopt, false, false, {}, std::nullopt},
      {"starting without a session yet", "starting", std::nullopt, false, true, {true, std::nullopt}, std::nullopt},
      {"saving without a session", "saving", std::nullopt, false, false, {}, std::nullopt},
      {"recording without live model", "recording", session_with("s-1", ""), false, true, {true, "s-1"}, std::nullopt},
      {"recording with live model", "paused", session_with("s-2", "base-q8_0"), false, true, {true, "s-2"}, "base-q8_0"},
      {"poisoned reads as no recording", "recording", session_with("s-3", "base"), true, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto front = std::make_shared<RecorderFront>();
    front->snapshot.phase = c.phase;
    front->snapshot.session = c.session;
    // Poisoned only after the snapshot is filled, so the empty answers come from the lock's state
    // and not from missing data.
    if (c.poisoned) front->snapshot_mu.poison();
    Recorder recorder(front);
    EXPECT_EQ(recorder.is_busy(), c.busy) << c.name;
    EXPECT_EQ(recorder.try_session_snapshot(), c.glance) << c.name;
    EXPECT_EQ(recorder.active_live_model(), c.live_model) << c.name;
  }
}

TEST(RecorderState, AHeldStateLockGivesAnEmptyGlanceAtOnce) {
  auto front = std::make_shared<RecorderFront>();
  front->snapshot.phase = "recording";
  front->snapshot.session = session_with("s-1", "");
  Recorder recorder(front);
  std::promise<void> locked, release;
  std::thread holder([&] {
    auto guard = front->snapshot_mu.lock();
    locked.set_value();
    release.get_future().wait();
  });
  // Without this wait the glance could run before the holder has the lock, and the test would pass
  // or fail by chance.
  locked.get_future().wait();
  const auto began = std::chrono::steady_clock::now();
  const SessionGlance glance = recorder.try_session_snapshot();
  const auto took = std::chrono::steady_clock::now() - began;
  // The holder is released only after the glance has returned. A glance that waited for the lock
  // would therefore hang here, not merely come back late.
  release.set_value();
  holder.join();
  EXPECT_EQ(glance, SessionGlance{});
  EXPECT_LT(took, 2s);  // it did not wait for the holder
  // The same call with the lock free finds the session, which shows that the empty glance above
  // was due to the held lock alone.
  EXPECT_EQ(recorder.try_session_snapshot(), (SessionGlance{true, "s-1"}));
}

TEST(RecorderExit, RequestShutdownQueuesItWithoutWaitingAndShutdownWaitsForTheAnswer) {
  auto front = std::make_shared<RecorderFront>();
  Recorder recorder(front);
  recorder.request_shutdown();  // no worker runs: returning at all shows it does not wait
  // Taking the command out also empties the queue, so the worker thread below can only receive the
  // one that shutdown() sends.
  auto queued = front->commands.try_pop();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->name, "shutdown");
  EXPECT_TRUE(queued->payload.is_null());
  EXPECT_TRUE(queued->reply.receiver_gone()) << "nobody waits for its answer";

  // Plays the worker for a single command: pop() waits until shutdown() has queued it, and the
  // reply is what lets shutdown() return.
  std::thread worker([&] {
    auto command = front->commands.pop();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->name, "shutdown");
    (void)recording::send_reply(command->reply, Value(true));
  });
  recorder.shutdown();
  worker.join();

  // A bounded shutdown gives up on a worker that never answers.
  recorder.shutdown(20ms);
  // Giving up does not withdraw the command: after the 20 ms it is still queued for a worker that
  // comes later.
  auto unanswered = front->commands.try_pop();
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(unanswered->name, "shutdown");
}

class RecorderWindows : public ::testing::Test {
 protected:
  // Creates the notice and the popover but no "recorder" window; the screenshot test relies on
  // that for its first step.
  RecorderWindows() {
    EXPECT_TRUE(recording::meeting_notice::create_window(app_));
    EXPECT_TRUE(recording::popover::create_window(app_));
  }

  // Runs `call` on a thread of its own while this (the shell's main) thread runs what it posts.
  template <class F>
  auto from_other_thread(F call) {
    // Optional, so that the result type needs no default constructor. `done` is set after the
    // result is stored, so a true flag means the result is there.
    std::optional<decltype(call())> out;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      out.emplace(call());
      done = true;
    });
    // The window work runs only inside this loop, so calling a waiting command straight from the
    // test's thread would leave nobody to run it. The deadline ends the loop if the call never
    // finishes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      shell_.run_until_idle();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(done) << "the caller still waits for the main thread";
    caller.join();
    return *out;
  }

  // Two layers come back: an empty optional means the name is no window command, and a filled one
  // holds either the value or the error. Capturing `args` by reference works because the calling
  // thread is joined before this returns.
  std::optional<recording::Answer> window_command(const std::string& name, const Value& args) {
    return from_other_thread([&] { return recorder_.run_window_command(name, args); });
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  // The order of the members matters: the app is built on the shell and the directory, and the
  // recorder takes the app, the front and a callback that counts in `switches_`.
  app::App app_{shell_, dir_.path()};
  std::shared_ptr<RecorderFront> front_ = std::make_shared<RecorderFront>();
  // The microphone watch the windows switch, counted.
  std::atomic<int> switches_{0};
  Recorder recorder_{front_, recording::shell_recorder_windows(app_, [this](bool watching) -> core::Result<Value> {
                       ++switches_;
                       return Value{{"watching", watching}};
                     })};
};

TEST_F(RecorderWindows, WindowCommandsFillTheirDefaultsOnTheMainThreadAndOthersGoOn) {
  // Both names belong to the worker, so the answer is an empty optional. It comes without any main
  // thread work, which is why no second thread is needed here.
  EXPECT_FALSE(recorder_.run_window_command("start", Value::object()));
  EXPECT_FALSE(recorder_.run_window_command("status", nullptr));

  // A height that is not a number falls back to the popover's default of 320 instead of failing.
  auto popover = window_command("popover-size", Value{{"height", "tall"}});
  ASSERT_TRUE(popover && *popover) << (popover ? popover->error().message : "");
  EXPECT_EQ(shell_.window("recording-popover")->state()->height, 320);
  // Fractions are rounded, not cut off: 250.6 becomes 251.
  ASSERT_TRUE(*window_command("popover-size", Value{{"height", 250.6}}));
  EXPECT_EQ(shell_.window("recording-popover")->state()->height, 251);
  // Null arguments count as absent ones, so the notice takes its own default height, 222.
  ASSERT_TRUE(*window_command("meeting-notice-size", nullptr));
  EXPECT_EQ(shell_.window("meeting-notice")->state()->height, 222);

  // Shown first, so that the hidden state checked below can only come from the command.
  ASSERT_TRUE(shell_.window("recording-popover")->show());
  ASSERT_TRUE(*window_command("popover-hide", nullptr));
  EXPECT_FALSE(*shell_.window("recording-popover")->is_visible());

  auto state = window_command("meeting-notice-state", nullptr);
  ASSERT_TRUE(state && *state);
  ASSERT_TRUE((*state)->is_object());
  EXPECT_EQ((**state)["app"], nullptr);
}

TEST_F(RecorderWindows, ReadinessAnswersTrueAndOnlyAReadyFrontEndRefreshesDetection) {
  // Set in the shared state only; the notice learns of the mode and the apps when a ready front
  // end makes the recorder hand them over.
  front_->snapshot.preferences.mode = "ask";
  front_->snapshot.preferences.meeting_apps = {"zoom"};
  // The answer is true even for `ready` false: it confirms the command and does not echo the flag.
  auto not_ready = window_command("meeting-notice-ready", Value{{"ready", false}});
  ASSERT_TRUE(not_ready && *not_ready);
  EXPECT_EQ(**not_ready, Value(true));
  EXPECT_FALSE(recording::meeting_notice::wants_input_nudge(app_)) << "no meeting apps were handed over";

  // An empty object leaves out `ready`, which then counts as true. "zoom" reaches the notice now,
  // and it starts to want nudges.
  auto ready = window_command("meeting-notice-ready", Value::object());
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, Value(true));
  EXPECT_TRUE(recording::meeting_notice::wants_input_nudge(app_));
}

TEST_F(RecorderWindows, InputActivityIsRefusedWhileQuittingAndForwardedOtherwise) {
  std::atomic<int>& switches = switches_;
  recorder_.set_quitting(true);
  auto refused = window_command("input-activity", Value{{"watching", true}});
  ASSERT_TRUE(refused);
  // The outer optional is filled and the inner result is an error: the command was recognised but
  // refused, and the count of 0 shows the refusal came before the watch callback.
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message, "Recorder is unavailable");
  EXPECT_EQ(switches, 0);

  recorder_.clear_quit_flag();
  auto off = window_command("input-activity", Value{{"watching", false}});
  ASSERT_TRUE(off && *off) << (off && !*off ? off->error().message : "");
  EXPECT_EQ((**off)["watching"], false);
  // Turning the watch off is forwarded like turning it on, so the callback has run once, for this
  // call alone.
  EXPECT_EQ(switches, 1);
}

TEST_F(RecorderWindows, HidingTheRecorderWindowForAScreenshotRespectsItsCancelFlag) {
  auto no_window = from_other_thread([&] { return recorder_.hide_recorder_window(std::make_shared<std::atomic<bool>>(false)); });
  EXPECT_TRUE(no_window) << "no recorder window is no error";

  shell::WindowConfig config;
  // The hide call finds its window by this label.
  config.label = "recorder";
  config.url = "app://localhost/index.html";
  ASSERT_TRUE(shell_.create_window(config));
  ASSERT_TRUE(shell_.window("recorder")->show());
  // The flag is already set when the call starts. Cancelling is reported as success, so the
  // window's visibility is what tells the two outcomes apart.
  auto cancelled = from_other_thread([&] { return recorder_.hide_recorder_window(std::make_shared<std::atomic<bool>>(true)); });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(*shell_.window("recorder")->is_visible()) << "a cancelled screenshot leaves the window alone";

  auto hidden = from_other_thread([&] { return recorder_.hide_recorder_window(std::make_shared<std::atomic<bool>>(false)); });
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(*shell_.window("recorder")->is_visible());
}

TEST(RecorderWindowsWithoutWatch, InputActivityAnswersThatObservationIsUnavailable) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app{shell, dir.path()};
  // A null callback stands for a program without a microphone watch. The command still counts as a
  // window command, so it gets an error instead of an empty optional.
  Recorder recorder(std::make_shared<RecorderFront>(), recording::shell_recorder_windows(app, nullptr));
  auto answer = recorder.run_window_command("input-activity", Value{{"watching", true}});
  ASSERT_TRUE(answer) << "a window command";
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, recording::kObservationUnavailable);
}

TEST(RecorderWindowsWithoutShell, WindowCommandsFailAndLeaveTheWorkerAlone) {
  auto front = std::make_shared<RecorderFront>();
  // Built without window functions, so there is no shell to run the command. send_command() must
  // then fail at once: no worker runs here that could answer a queued command.
  Recorder recorder(front);
  auto answer = recorder.send_command("popover-hide", nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the window shell is not running");
  EXPECT_FALSE(front->commands.try_pop()) << "a window command never reaches the worker";
}

}  // namespace
