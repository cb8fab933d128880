// The recorder loop's 2 s tick with the meeting notice of a headless shell, wired as the program
// wires it, on a manual clock.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <semaphore>

#include "app_runtime/app.h"
#include "recorder_fixture_support.h"
#include "recording/recorder_front.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

namespace mn = recording::meeting_notice;
using core::json::Value;
using namespace std::chrono_literals;

// One process that already holds the microphone, reported under the key "browser". The first test
// expects exactly this key back in the notice's view.
Value browser_in_call() {
  return {{"supported", true},
          {"watching", true},
          {"query_succeeded", true},
          {"processes", Value::array({Value{{"input_active", true}, {"app_key", "browser"}, {"app_name", "Browser"}}})}};
}

// A worker whose tick reaches the notice of `app`; the nudges it asks for are counted.
struct TickRig {
  // The two callbacks below capture `this`, so a TickRig has to stay where it was built. `rig` is
  // filled only here in the body, when `app`, `nudges` and the two shared handles already exist.
  TickRig() {
    rig.emplace(dir.path(), recording::RecordingPreferences{}, recording::LiveServices{}, recording::ScreenshotServices{},
                [this](recording::WorkerDeps& d) {
                  d.meeting_notice = mn::worker_tick(app);
                  d.input_activity_nudge = [this] { ++nudges; };
                  // The settings thread holds its own references: it may finish after the rig.
                  d.settings.request_permission = [asked = permission_asked, released = permission_released](
                                                      std::string_view, bool) -> core::Result<Value> {
                    asked->count_down();
                    released->acquire();
                    return Value{{"microphone_permission", "granted"}};
                  };
                });
    // The notice now measures time on the same manual clock that run() advances, so both the 2 s
    // of microphone use and the tick depend on passes, not on real time.
    app.clock = &rig->clock;
  }
  ~TickRig() {
    // Only a case that asked for the permission has a settings thread blocked in acquire(); it is
    // let go here, before the rig is torn down.
    if (permission_asked->try_wait()) permission_released->release();
    rig.reset();
  }
  // Passes of 20 ms for `ms`.
  void run(int ms) {
    // The clock moves before each pass, so run(1980) ends with a pass at 1980 ms and a further
    // run(20) makes the pass at 2000 ms. A value that is no multiple of 20 rounds up: run(30)
    // advances 40 ms.
    for (int t = 0; t < ms; t += 20) {
      rig->clock.advance(20ms);
      rig->worker->run_once(0ns);
    }
  }

  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app{shell, dir.path() / "app"};
  int nudges = 0;
  std::shared_ptr<std::latch> permission_asked = std::make_shared<std::latch>(1);
  std::shared_ptr<std::binary_semaphore> permission_released = std::make_shared<std::binary_semaphore>(0);
  // Declared last because its callbacks reach into the members above; it must not outlive them.
  std::optional<rectest::Rig> rig;
};

TEST(RecorderTick, ABrowserMeetingThatStaysQuietAfterItsFirstSnapshotIsOfferedByTheTick) {
  TickRig t;
  ASSERT_TRUE(mn::create_window(t.app));
  mn::set_recording_context(t.app, "ask", {"google-meet"}, false);
  mn::set_ready(t.app, true);
  mn::on_input_activity(t.app, browser_in_call());  // the only snapshot: nothing changes afterwards
  // Work posted to the shell runs only when the test asks for it, so each look at the view comes
  // after a drain.
  t.shell.run_until_idle();
  EXPECT_EQ(mn::get_view(t.app)["app"], nullptr) << "a browser is offered only once it has used the microphone 2 s";

  t.run(1980);
  t.shell.run_until_idle();
  EXPECT_EQ(mn::get_view(t.app)["app"], nullptr);
  t.run(20);
  t.shell.run_until_idle();
  EXPECT_EQ(mn::get_view(t.app)["app"], "browser");
  EXPECT_EQ(t.nudges, 1);
}

TEST(RecorderTick, TheInputActivityNudgeFollowsTheNoticeAndWaitsOutQuitsAndSettings) {
  struct Case {
    const char* name;
    const char* mode;
    bool ready, quitting, settings_pending;
    int nudges;  // over 4 s: two ticks
  };
  const Case cases[] = {
      {"ready with an enabled application", "ask", true, false, false, 2},
      {"automatic mode", "automatic", true, false, false, 2},
      {"front end not ready", "ask", false, false, false, 0},
      {"manual mode enables nothing", "manual", true, false, false, 0},
      {"a quit in progress", "ask", true, true, false, 0},
      {"a settings change in progress", "ask", true, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickRig t;
    ASSERT_TRUE(mn::create_window(t.app));
    mn::set_recording_context(t.app, c.mode, {"zoom"}, false);
    mn::set_ready(t.app, c.ready);
    if (c.quitting) {
      std::lock_guard lock(t.rig->front->quit.mu);
      t.rig->front->quit.quitting = true;
    }
    if (c.settings_pending) {
      auto [tx, rx] = core::make_oneshot<Value>();
      auto answer = recording::dispatch_command(*t.rig->front, "permission", Value{{"kind", "microphone"}}, std::move(tx), nullptr);
      ASSERT_FALSE(answer) << "forwarded to the worker";
      t.rig->worker->run_once(0ns);
      // The request is now held open by the semaphore, so the settings change stays in progress
      // for the whole 4 s. Neither this wait nor the pass before it moves the clock.
      t.permission_asked->wait();
    }
    t.run(1980);
    EXPECT_EQ(t.nudges, 0) << "before the first tick";
    // 1980 + 2020 = 4000 ms, which covers the ticks at 2000 and 4000 ms; hence two nudges in the
    // cases that allow them.
    t.run(2020);
    EXPECT_EQ(t.nudges, c.nudges);
  }
}

}  // namespace
