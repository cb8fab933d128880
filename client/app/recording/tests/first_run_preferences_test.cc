// The first run's preferences: decided by a device query on a thread of its own, waited for by the
// recorder's worker and by "status", so what they report is the query's answer and never the
// placeholder start-up used meanwhile.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_setup/recorder_service.h"
#include "recording/first_run_preferences.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using recording::FirstRunPreferences;
using recording::RecordingPreferences;
using namespace std::chrono_literals;

// Default preferences with just system_audio chosen, so the placeholder and the query's answer
// differ in one known field.
RecordingPreferences with_system_audio(bool on) {
  RecordingPreferences p = RecordingPreferences::defaults();
  p.system_audio = on;
  return p;
}

// Only a JSON boolean true turns system audio on. The text "true", the number 1, a missing member,
// a value that is not an object and a failed query all count as no, without raising an error.
TEST(FirstRunPreferences, SystemAudioOnlyWhenTheSnapshotSaysTheBooleanTrue) {
  struct Case {
    const char* name;
    core::Result<Value> devices;
    bool expected;
  };
  const Case cases[] = {
      {"supported", Value{{"system_audio_supported", true}}, true},
      {"unsupported", Value{{"system_audio_supported", false}}, false},
      {"text true", Value{{"system_audio_supported", "true"}}, false},
      {"number", Value{{"system_audio_supported", 1}}, false},
      {"member missing", Value::object(), false},
      {"not an object", Value::array({true}), false},
      {"query failed", core::fail("device_query_failed"), false},
      {"query timed out", core::fail("device_query_timeout"), false},
  };
  for (const Case& c : cases) {
    const RecordingPreferences p = recording::first_run_preferences(c.devices);
    EXPECT_EQ(p.system_audio, c.expected) << c.name;
    // Sets the one field that may differ back to its default and compares the whole structure, so
    // a change to any other compared field fails the test.
    RecordingPreferences rest = p;
    rest.system_audio = RecordingPreferences::defaults().system_audio;
    EXPECT_TRUE(rest == RecordingPreferences::defaults()) << c.name << ": only system_audio changes";
  }
}

TEST(FirstRunPreferences, AWaitEndsAtItsDeadlineOnTheInjectedClockAndTheFirstStoreWins) {
  core::ManualClock clock;
  FirstRunPreferences latch(&clock);
  const auto before = clock.mono_now();
  // The three seconds pass on the manual clock, so the wait ends without real delay. The upper
  // bound of four seconds shows that it does not overshoot its deadline by much.
  EXPECT_FALSE(latch.wait(3s));
  EXPECT_GE(clock.mono_now() - before, 3s);
  EXPECT_LT(clock.mono_now() - before, 4s);
  EXPECT_FALSE(latch.ready());

  // A wait that timed out does not close the latch: a value can still be stored afterwards. The
  // second set is ignored, and a wait of zero returns the stored value at once.
  latch.set(with_system_audio(true));
  latch.set(with_system_audio(false));
  const auto got = latch.wait(0s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->system_audio);
}

// The query thread runs its hook and then opens the latch, so whoever is released can rely on what
// the hook did. If the query throws, the hook is skipped but the latch still opens, with system
// audio off, so that no waiter is left hanging.
TEST(FirstRunPreferences, WaitersAreReleasedByTheQueryThreadAfterItsHookRan) {
  struct Case {
    const char* name;
    bool throws;
    bool expected;
  };
  for (const Case c : {Case{"answer", false, true}, Case{"query throws", true, false}}) {
    auto latch = std::make_shared<FirstRunPreferences>();
    // The promise holds the query back until the test has seen the waiter block; without it the
    // answer could be there before the wait began.
    std::promise<void> go;
    auto released = go.get_future().share();
    std::atomic<bool> hook_ran{false};
    std::thread query = recording::start_first_run_query(
        latch,
        [released, throws = c.throws]() -> core::Result<Value> {
          released.wait();
          if (throws) throw std::runtime_error("no devices");
          return Value{{"system_audio_supported", true}};
        },
        [&](const RecordingPreferences&) { hook_ran = true; });
    auto waiter = std::async(std::launch::async, [&] {
      auto p = latch->wait(30s);
      // Reads the flag right after the wait returns, which records whether the hook had run by
      // then and not merely by the end of the test.
      return std::make_pair(p, hook_ran.load());
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << c.name;
    go.set_value();
    auto [prefs, hook_before] = waiter.get();
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the whole process. The hook also refers to the local
    // hook_ran.
    query.join();
    ASSERT_TRUE(prefs) << c.name;
    EXPECT_EQ(prefs->system_audio, c.expected) << c.name;
    EXPECT_EQ(hook_before, !c.throws) << c.name;
  }
}

// The recorder as create_service builds it on a first run: the placeholder preferences say no
// system audio, the query's answer says yes.
TEST(FirstRunPreferences, StatusAndTheWorkerReportTheQuerysAnswerNotThePlaceholder) {
  vtest::TempDir dir;
  auto opened = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(opened);
  auto ws = std::make_shared<workspace::WorkspaceState>(std::move(*opened));
  auto front = std::make_shared<recording::RecorderFront>();
  // The placeholder says no while the query will say yes, so a true in the status can only have
  // come from the query.
  front->snapshot.preferences = with_system_audio(false);
  // The front, the worker and the query thread share this one latch, so a single answer releases
  // both "status" and the worker.
  auto latch = std::make_shared<FirstRunPreferences>();
  front->first_run = latch;

  recording::WorkerDeps deps;
  deps.workspace = &ws->database();
  deps.workspace_dir = dir.path();
  deps.recording_dir = dir.path() / "recording";
  fs::create_directories(deps.recording_dir);
  deps.front = front;
  deps.preferences = with_system_audio(false);
  deps.preferences_file_missing = true;
  deps.first_run = latch;
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    return Value{{"system_audio_supported", true}};
  };

  // Keeps the query unanswered until the test has seen that "status" waits for it.
  std::promise<void> go;
  auto released = go.get_future().share();
  std::thread query = recording::start_first_run_query(
      latch,
      [released]() -> core::Result<Value> {
        released.wait();
        return Value{{"system_audio_supported", true}};
      },
      [front](const RecordingPreferences& p) {
        // Puts the answer into the front's snapshot. This hook runs before the latch opens, so a
        // status call that was waiting finds the new preferences there.
        auto guard = front->snapshot_mu.lock();
        if (guard) front->snapshot.preferences = p;
      });
  // The host takes over the worker and the query thread, so the test does not join the thread
  // itself.
  recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)), std::move(query));
  recording::Recorder recorder(front);

  // Gives no value for a failed or oddly shaped status, so the comparison with true fails cleanly
  // instead of reading a member that is not there.
  auto system_audio_of = [](const core::Result<Value>& status) -> std::optional<bool> {
    if (!status || !status->is_object() || !status->contains("preferences")) return std::nullopt;
    const Value& prefs = (*status)["preferences"];
    if (!prefs.is_object() || !prefs.contains("system_audio") || !prefs["system_audio"].is_boolean()) return std::nullopt;
    return prefs["system_audio"].get<bool>();
  };
  auto early = std::async(std::launch::async, [&] { return recorder.send_command("status", nullptr); });
  EXPECT_EQ(early.wait_for(100ms), std::future_status::timeout) << "status answered before the query did";
  go.set_value();
  EXPECT_EQ(system_audio_of(early.get()), std::optional<bool>(true));

  // The worker publishes its own preferences every 250 ms: they must be the answer too.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  bool published = false;
  while (!published && std::chrono::steady_clock::now() < deadline) {
    // Sleeps before taking the lock, and the guard is released at the end of each pass, so the
    // worker gets its chance to publish.
    std::this_thread::sleep_for(20ms);
    auto guard = front->snapshot_mu.lock();
    published = guard && front->snapshot.live_transcription_available;  // set by the worker only
  }
  ASSERT_TRUE(published);
  // Asks again now that the worker has written its own preferences to the snapshot, which would
  // bring the placeholder back if the worker had kept it.
  EXPECT_EQ(system_audio_of(recorder.send_command("status", nullptr)), std::optional<bool>(true));
  recorder.shutdown();
}

}  // namespace
