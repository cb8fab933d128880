// The recording command against a Recorder whose worker is a thread of the test, and the
// meeting-app list against a stand-in capture library table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "app_runtime/app.h"
#include "capture_callbacks/capture_callbacks.h"
#include "commands/voice_recording.h"
#include "core/journal.h"
#include "recording/recorder_front.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using core::json::Value;

// Puts the test's own thread behind the RecorderFront queue. "vanish" and "refuse" are words of
// this fixture that script a dropped and a failed answer; any other action is echoed under "done",
// which shows what reached the worker.
class VoiceRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = std::thread([this] {
      while (auto command = front_->commands.pop()) {
        names_.push_back(command->name);
        // The command and its reply are destroyed at the end of this pass, which the waiting side
        // sees as a closed channel.
        if (command->name == "vanish") continue;  // dropped without an answer
        if (command->name == "refuse") {
          (void)recording::send_reply(command->reply, core::fail("Unknown recording action"));
          continue;
        }
        (void)recording::send_reply(command->reply, Value{{"done", command->name}});
      }
    });
  }
  void TearDown() override {
    // Closing makes pop return nothing and ends the worker's loop; without it join would not
    // return. The library pointer is cleared because it outlives the fixture and would reach the
    // next test.
    front_->commands.close();
    worker_.join();
    recording::set_capture_library(nullptr);
  }
  core::Result<Value> run(std::string_view action, const Value& body = nullptr) {
    return commands::run_voice_recording(&recorder_, action, body);
  }
  std::vector<runtime_journal::Entry> events(std::string_view name) { return journal_.sink().events_named(name); }

  std::shared_ptr<recording::RecorderFront> front_ = std::make_shared<recording::RecorderFront>();
  recording::Recorder recorder_{front_};
  std::vector<std::string> names_;  // written by the worker; read after TearDown's join or an answer
  std::thread worker_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(VoiceRecording, InternalActionsNeverReachTheRecorder) {
  for (const char* action : {"shutdown", "screenshot-complete"}) {
    auto answer = run(action);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "This recording action is internal.");
  }
  EXPECT_EQ(*run("Pause"), (Value{{"done", "Pause"}}));  // compared exactly: the worker judges it
  // The worker stores the name before it replies, and run waits for the reply, so the list can be
  // read here without a lock.
  EXPECT_EQ(names_, std::vector<std::string>{"Pause"});
  EXPECT_TRUE(journal_.sink().entries().empty());
}

TEST_F(VoiceRecording, MeetingAppPreferencesAreJournalledOnlyWhenTheBodyNamesThem) {
  ASSERT_TRUE(run("preferences", {{"mode", "ask"}}));
  EXPECT_TRUE(events("meeting_app_preferences_started").empty());
  // A null value still counts: the journal rule asks whether the key is present, not what it
  // holds.
  ASSERT_TRUE(run("preferences", {{"meeting_apps", nullptr}}));
  auto started = events("meeting_app_preferences_started");
  auto finished = events("meeting_app_preferences_finished");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].fields["operation_id"], started[0].fields["operation_id"]);
  EXPECT_EQ(finished[0].fields["outcome"], "ok");
}

TEST_F(VoiceRecording, AnAnswerThatNeverComesIsRecorderStoppedResponding) {
  auto answer = run("vanish");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Recorder stopped responding");
  auto refused = run("refuse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown recording action");
  // Called directly, as run passes the fixture's Recorder and this case needs none.
  auto none = commands::run_voice_recording(nullptr, "start", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Recorder is unavailable");
}

// Allocated with malloc because the table's free_string below is std::free; the extra byte holds
// the terminating null.
char* apps_json() {
  const char* text = R"({"apps": ["zoom", "teams"]})";
  char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(out, text);
  return out;
}
char* error_json() {
  const char* text = R"({"error": "timed out"})";
  char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(out, text);
  return out;
}

TEST_F(VoiceRecording, TheMeetingAppListComesFromTheCaptureLibraryAndIsJournalled) {
  recording::CaptureLibrary library;
  library.free_string = [](char* p) { std::free(p); };
  library.available_meeting_apps = apps_json;
  recording::set_capture_library(&library);
  auto apps = run("available-meeting-apps");
  ASSERT_TRUE(apps) << apps.error().message;
  EXPECT_EQ(*apps, Value::array({"zoom", "teams"}));
  ASSERT_EQ(events("meeting_app_discovery_finished").size(), 1u);
  EXPECT_EQ(events("meeting_app_discovery_finished")[0].fields["outcome"], "ok");
  EXPECT_TRUE(events("meeting_app_discovery_finished")[0].fields["elapsed_ms"].is_number_unsigned());

  // The table was registered by address, so the next call uses the swapped function without
  // registering again.
  library.available_meeting_apps = error_json;
  auto failed = run("available-meeting-apps");
  ASSERT_FALSE(failed);
  // The library's own "timed out" is replaced by a fixed text.
  EXPECT_EQ(failed.error().message, "Meeting app observation is unavailable.");
  EXPECT_EQ(events("meeting_app_discovery_finished")[1].fields["outcome"], "error");
  // The list is answered without the worker, on success and on failure.
  EXPECT_TRUE(names_.empty());
}

// Runs the whole command on a real App without the fixture: first with no Recorder in the managed
// state, then with one.
TEST(VoiceRecordingTask, TheTaskAnswersThroughTheRegisteredRecorder) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  auto check = [&](std::string_view expected) {
    auto [tx, rx] = core::make_oneshot<Value>();
    app::CallArgs args;
    args.values = {{"action", "status"}, {"body", nullptr}};
    commands::voice_recording(app, args, [tx = std::move(tx)](core::Result<Value> r) mutable { tx.send(std::move(r)); });
    // The time limit turns a missing answer into a failure instead of a hang.
    auto answer = rx.wait(std::chrono::seconds(10));
    if (expected.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ((*answer)["phase"], "idle");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, expected);
    }
  };
  check("Recorder is unavailable");
  // No thread serves this queue, so the idle status must come straight from the Recorder and not
  // through a forwarded command.
  app.state.manage(std::make_shared<recording::Recorder>(std::make_shared<recording::RecorderFront>()));
  check("");
  app.tasks.shutdown();
}

}  // namespace
