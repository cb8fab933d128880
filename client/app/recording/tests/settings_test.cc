// The recorder's settings commands with a recorded platform: validation on the caller, the apply
// thread's roll-back, and the journal records of a permission request.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/journal.h"
#include "core/thread_names.h"
#include "recording/settings.h"
#include "testing/temp_dir.h"

namespace {

using core::json::Value;
using recording::RecordingPreferences;

// Every test goes through command(), with a platform whose callbacks record their calls in
// registered_ and logins_, so both the reply and the order of the side effects can be checked. The
// callbacks capture this and read refused_shortcut_, login_fails_ and permission_answer_ when they
// run, so a test may change those between two commands.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    platform_.post_ui = [](std::function<void()> task) {
      task();  // the test's "UI thread" is the caller
      return true;
    };
    platform_.register_shortcuts = [this](const RecordingPreferences& p) -> core::Status {
      // Recorded before the refusal check, so a refused attempt appears in the list too; the
      // roll-back test relies on seeing it.
      registered_.push_back(p.flag_shortcut);
      if (p.flag_shortcut == refused_shortcut_) return core::fail("A shortcut is unavailable: " + p.flag_shortcut + ". Choose another combination.");
      return {};
    };
    platform_.set_login_item = [this](bool on) -> core::Status {
      logins_.push_back(on);
      // Only switching on can fail, so a roll-back that switches the item off again gets through.
      if (on && login_fails_) return core::fail("autostart refused");
      return {};
    };
    platform_.request_permission = [this](std::string_view, bool) { return permission_answer_; };
  }
  // Builds the context from the fixture's current fields on each call. A refusal by the handler
  // comes back at once as an error; otherwise the reply is awaited for at most ten seconds, so a
  // lost answer cannot hang the test run.
  core::Result<recording::SettingsOutcome> command(std::string_view name, const Value& payload) {
    recording::SettingsContext ctx{prefs_, session_running_, phase_, dir_.path()};
    auto rx = recording::handle_settings_command(ctx, name, payload, platform_);
    if (!rx) return std::unexpected(rx.error());
    return rx->wait(std::chrono::seconds(10));
  }
  // A missing file reads as an empty string, because a stream that did not open yields no
  // characters. Tests compare with "" to show that nothing was written.
  std::string file() {
    std::ifstream in(dir_.path() / "preferences.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  vtest::TempDir dir_;
  RecordingPreferences prefs_;
  bool session_running_ = false;
  std::string phase_ = "idle";
  recording::SettingsPlatform platform_;
  std::vector<std::string> registered_;
  std::vector<bool> logins_;
  std::string refused_shortcut_;
  bool login_fails_ = false;
  core::Result<Value> permission_answer_ = Value::object();
  runtime_journal::ScopedCapture journal_;
};

TEST_F(SettingsTest, APartialChangeIsAppliedWrittenAndInstalled) {
  auto outcome = command("preferences", {{"mode", "automatic"}, {"meeting_app_selection_version", 1}});
  ASSERT_TRUE(outcome) << outcome.error().message;
  Value installed = recording::install_preferences_result(prefs_, std::move(*outcome));
  // Only mode differs from the defaults here, so the comparison holds only if sending selection
  // version 1 leaves that member equal to its default.
  RecordingPreferences expected;
  expected.mode = "automatic";
  EXPECT_EQ(prefs_, expected);
  EXPECT_EQ(installed, expected.to_value());
  EXPECT_EQ(file(), expected.to_pretty_json());
  // The shortcuts are registered although the payload does not mention them, while the login item,
  // which did not change, is left alone.
  EXPECT_EQ(registered_, std::vector<std::string>{"Alt+Shift+H"});
  EXPECT_TRUE(logins_.empty());
}

TEST_F(SettingsTest, RefusalsOnTheWorkerChangeNothing) {
  struct Case {
    Value payload;
    std::string error;
  };
  // The first payload is a bare string instead of an object. The microphone name is built with an
  // explicit length of 5 to keep its embedded NUL; without the length it would end at "mic" and no
  // longer exercise that check.
  const Case cases[] = {
      {"mode", "Invalid recording preferences"},
      {{{"translation_pair", "en-de"}}, "This translation language pair is not available"},
      {{{"mode", "sometimes"}}, "Unknown recording mode"},
      {{{"microphone", std::string("mic\0x", 5)}}, "Invalid microphone"},
      {{{"launch_at_login", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto outcome = command("preferences", c.payload);
    ASSERT_FALSE(outcome) << c.payload;
    // Only the start is compared, so a message may carry further detail after it.
    EXPECT_TRUE(outcome.error().message.starts_with(c.error)) << outcome.error().message;
  }
  session_running_ = true;
  // An empty object asks for no change, so the refusal comes from the running session and not from
  // the payload.
  EXPECT_EQ(command("preferences", Value::object()).error().message,
            "Finish the current recording before changing audio settings.");
  // session_running_ is still true, so this also fixes the precedence: the update message wins
  // over the one about the current recording.
  prefs_.meeting_app_selection_version = 3;
  EXPECT_EQ(command("preferences", Value::object()).error().message, recording::kUpdateRequired);
  EXPECT_TRUE(registered_.empty());
  EXPECT_EQ(file(), "");
}

TEST_F(SettingsTest, AFailedApplyPutsTheOldShortcutsAndLoginItemBack) {
  refused_shortcut_ = "Ctrl+Q";
  auto refused = command("preferences", {{"flag_shortcut", "Ctrl+Q"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A shortcut is unavailable: Ctrl+Q. Choose another combination.");
  // The first entry is the refused attempt, the second the roll-back to the shortcut still held in
  // prefs_.
  EXPECT_EQ(registered_, (std::vector<std::string>{"Ctrl+Q", "Alt+Shift+H"}));
  EXPECT_EQ(file(), "");

  registered_.clear();
  login_fails_ = true;
  auto login = command("preferences", {{"launch_at_login", true}});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, "autostart refused");
  // Both entries read "Alt+Shift+H", since the payload leaves the shortcut alone; the count is
  // what shows that registration came before the login item and was then repeated.
  EXPECT_EQ(registered_.size(), 2u);  // new, then the old ones again

  // The file cannot be written: the login item is switched back too.
  login_fails_ = false;
  logins_.clear();
  // A directory in the file's place makes the write fail after the shortcuts and the login item
  // have been applied, which is the only way to reach this later roll-back.
  std::filesystem::create_directory(dir_.path() / "preferences.json");
  auto unwritable = command("preferences", {{"launch_at_login", true}});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(logins_, (std::vector<bool>{true, false}));
  EXPECT_EQ(prefs_, RecordingPreferences());
}

TEST_F(SettingsTest, AJobThatThrowsIsAnsweredWithItsFailure) {
  // The exception must still become a reply with what() behind a fixed prefix; otherwise the
  // caller would wait for an answer that never comes.
  platform_.register_shortcuts = [](const RecordingPreferences&) -> core::Status {
    throw std::runtime_error("the desktop went away");
  };
  auto outcome = command("preferences", {{"flag_shortcut", "Ctrl+Q"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The recording settings could not be changed: the desktop went away");
  EXPECT_EQ(file(), "");
}

TEST_F(SettingsTest, AUiTaskThatNeverAnswersEndsTheWaitAfterItsLimit) {
  platform_.post_ui = [](std::function<void()>) { return true; };  // queued, never run
  // Cut short so that the limit on the UI task runs out long before the ten seconds that command()
  // allows.
  platform_.ui_wait = std::chrono::milliseconds(20);
  auto outcome = command("preferences", {{"mode", "ask"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, core::kReplyTimedOutText);
}

// How many threads of this process carry the settings thread's (kernel) name.
int settings_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps only 15 characters of a thread name, so the full name would never match and has
    // to be converted first. A thread that ends during the scan leaves the name empty and is not
    // counted.
    n += name == core::kernel_thread_name("vesperlyn-recording-settings");
  }
  return n;
}

// Marks its own end, so a call through a destroyed copy is seen rather than silently run.
struct Canary {
  static constexpr uint64_t kAlive = 0x5afe5afe5afe5afeULL;
  // Makes the capture too large for the inline buffer of common std::function implementations, so
  // each copy of the callback owns separate storage that goes away with it.
  std::array<char, 64> padding{};
  uint64_t state = kAlive;
  Canary() = default;
  Canary(const Canary&) = default;
  // The volatile write keeps the compiler from dropping a store to an object whose lifetime is
  // ending.
  ~Canary() { *const_cast<volatile uint64_t*>(&state) = 0; }
};

TEST_F(SettingsTest, AUiTaskThatRunsAfterTheSettingsThreadEndedStillRegistersTheShortcuts) {
  std::vector<std::function<void()>> queued;
  std::mutex mu;
  platform_.post_ui = [&](std::function<void()> task) {
    // The settings thread posts while the test thread later empties the queue, so both sides take
    // the lock.
    std::lock_guard lock(mu);
    queued.push_back(std::move(task));
    return true;
  };
  platform_.ui_wait = std::chrono::milliseconds(20);
  platform_.register_shortcuts = [this, canary = Canary()](const RecordingPreferences& p) -> core::Status {
    if (canary.state != Canary::kAlive) return core::fail("called through a destroyed registrar");
    registered_.push_back(p.flag_shortcut);
    return {};
  };
  auto outcome = command("preferences", {{"flag_shortcut", "Ctrl+Q"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, core::kReplyTimedOutText);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The late task proves something only once the settings thread has ended, so its exit is polled
  // for up to 20 seconds and then asserted.
  while (settings_threads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(settings_threads(), 0);
  // The settings thread and its copy of the platform are gone; the late task runs on its own.
  platform_.register_shortcuts = nullptr;
  std::vector<std::function<void()>> late;
  {
    std::lock_guard lock(mu);
    // Taken out under the lock but run after it is released, so a task that posted again would not
    // deadlock.
    late.swap(queued);
  }
  ASSERT_EQ(late.size(), 1u);
  // The task has to keep the registrar alive by itself. If it reached into the ended thread's
  // copy, the canary would no longer match and registered_ would stay empty.
  late[0]();
  EXPECT_EQ(registered_, std::vector<std::string>{"Ctrl+Q"});
  // The caller was already told that the command timed out, so the late registration must not lead
  // to a saved file.
  EXPECT_EQ(file(), "");
}

TEST_F(SettingsTest, PermissionRequestsAreCheckedAndJournalled) {
  EXPECT_EQ(command("permission", {{"kind", "camera"}}).error().message, "Unsupported audio permission");
  phase_ = "saving";
  EXPECT_EQ(command("permission", {{"kind", "microphone"}}).error().message,
            "Finish the current recording before changing recording settings.");
  // Both refusals come before the request starts, so neither leaves a started record without a
  // finished one.
  EXPECT_TRUE(journal_.sink().entries().empty());

  phase_ = "idle";
  permission_answer_ = Value{{"system_audio_permission", "granted"}, {"permission_request_result", "shown"}};
  auto answer = command("permission", {{"kind", "system_audio"}, {"settings", true}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(std::get<Value>(*answer), permission_answer_.value());
  auto started = journal_.sink().events_named("permission_started");
  auto finished = journal_.sink().events_named("permission_finished");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(started[0].fields["stage"], "settings");
  EXPECT_EQ(finished[0].fields["outcome"], "settings");
  // The status repeats the answer's system_audio_permission, and the phase below repeats its
  // permission_request_result.
  EXPECT_EQ(finished[0].fields["status"], "granted");
  EXPECT_EQ(finished[0].fields["phase"], "shown");

  permission_answer_ = core::fail("capture library missing");
  // "yes" is not a boolean and counts as not set: the request goes ahead, and its stage is
  // "request" instead of "settings".
  auto failed = command("permission", {{"kind", "microphone"}, {"settings", "yes"}});
  ASSERT_FALSE(failed);
  finished = journal_.sink().events_named("permission_finished");
  // Index 1, because the granted request above left the first pair of records in the same capture.
  EXPECT_EQ(finished[1].fields["outcome"], "failed");
  EXPECT_TRUE(finished[1].fields["status"].is_null());
  EXPECT_EQ(journal_.sink().events_named("permission_started")[1].fields["stage"], "request");
}

}  // namespace
