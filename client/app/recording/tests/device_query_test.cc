// The device query runs in a real child (a stand-in for the program's query mode); every way it
// can end gives its code, and the child is always reaped.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "capture_callbacks/capture_callbacks.h"
#include "core/journal.h"
#include "recording/device_query.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using recording::ChildQueryOptions;

// Runs queries against the probe program, which learns what to do from an environment variable
// that it inherits. mode() must therefore come before query(). TearDown removes the variable so
// that it does not carry over into the next test.
class DeviceQuery : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("DEVICE_QUERY_PROBE_MODE"); }
  void mode(const std::string& m) { ::setenv("DEVICE_QUERY_PROBE_MODE", m.c_str(), 1); }
  core::Result<core::json::Value> query(bool journal = false, const core::Clock* clock = nullptr) {
    return recording::query_devices_in_child("op-1", std::string("session-1"), journal,
                                             ChildQueryOptions{.program = DEVICE_QUERY_PROBE, .clock = clock});
  }
  // No child of ours is left unreaped.
  static bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }
  // Copies the matching entries in journal order, so back() is the latest one. The journal lasts
  // for the whole test, and entries of earlier queries in the same test are included.
  std::vector<runtime_journal::Entry> events(std::string_view name) {
    std::vector<runtime_journal::Entry> out;
    for (const auto& e : journal_.sink().entries()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  runtime_journal::ScopedCapture journal_;
};

TEST_F(DeviceQuery, ASnapshotIsAnsweredAndASuccessWithoutJournalRecordsNothing) {
  mode("ok");
  auto answer = query();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["microphones"][0]["id"], "mic");
  EXPECT_TRUE(events("child_spawn").empty());
  EXPECT_TRUE(events("child_exit").empty());
  EXPECT_TRUE(no_children_left());
}

// The queries run with journal off, yet each failure leaves a child_exit entry; only success is
// silent. 1048577 bytes is one more than the accepted 1048576, and "not json" arrives whole but
// cannot be parsed.
TEST_F(DeviceQuery, EveryEndingGivesItsCodeAndIsJournaled) {
  struct Case {
    std::string mode;
    std::string code;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{{"exit124", "device_query_timeout", "timeout"},
                                          {"fail", "device_query_failed", "error"},
                                          {"size:1048577", "device_query_failed", "error"},
                                          {"text:not json", "device_query_failed", "error"}}) {
    mode(c.mode);
    auto answer = query();
    ASSERT_FALSE(answer) << c.mode;
    EXPECT_EQ(answer.error().message, c.code) << c.mode;
    auto exits = events("child_exit");
    ASSERT_FALSE(exits.empty()) << c.mode;
    EXPECT_EQ(exits.back().fields["outcome"], c.outcome) << c.mode;
    EXPECT_EQ(exits.back().fields["cleanup_complete"], true);
    EXPECT_TRUE(no_children_left()) << c.mode;
  }
}

TEST_F(DeviceQuery, OneMebibyteIsAcceptedAndTheChildEnvironmentLosesThePidFile) {
  mode("size:1048576");
  auto answer = query(true);
  ASSERT_TRUE(answer) << answer.error().message;
  // The answer is an array with one string, so `["` and `"]` take 4 of the 1048576 bytes and leave
  // 1048572 for the text.
  EXPECT_EQ((*answer)[0].get<std::string>().size(), 1048576u - 4);
  ASSERT_EQ(events("child_spawn").size(), 1u);
  EXPECT_EQ(events("child_exit").back().fields["outcome"], "ok");
  EXPECT_EQ(events("child_exit").back().fields["exit_code"], 0);

  ::setenv("VESPERLYN_DEV_PID_FILE", "/tmp/x.pid", 1);
  // The variable is set in this process only around the query. The probe's answer must say that it
  // did not see it, so it was removed from the child's environment.
  mode("env");
  answer = query();
  ::unsetenv("VESPERLYN_DEV_PID_FILE");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["pid_file"], false);
}

TEST_F(DeviceQuery, AChildThatNeverAnswersIsKilledAfterFiveSeconds) {
  mode("hang");
  core::ManualClock clock;  // the five seconds pass at once
  auto answer = query(false, &clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "device_query_timeout");
  auto exits = events("child_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields["exit_code"], nullptr);  // killed by a signal
  // The elapsed time is taken from the injected clock too, so it shows the full five seconds
  // although the test does not wait for them.
  EXPECT_GE(exits[0].fields["elapsed_ms"].get<int64_t>(), 5000);
  EXPECT_TRUE(no_children_left());
}

// The text that the fake library returns from its next permission call; set it before each
// request.
std::string g_permission;
// The copy is made with strdup because the receiver gives it back through free_string, which calls
// std::free.
char* permission_answer(const char*, bool) { return strdup(g_permission.c_str()); }

// For system audio, a child's "granted" or "denied" replaces the library's result, while
// "not_requested" leaves a "timeout" standing. A trailing newline is ignored, but case counts:
// "Granted" is no known answer and becomes "unavailable", as does a child that hangs. For the
// microphone the library's result stands, and the child's answer is still reported as
// system_audio_permission.
TEST_F(DeviceQuery, PermissionChildAnswersAreMergedByTheRules) {
  recording::CaptureLibrary lib;
  lib.free_string = [](char* s) { std::free(s); };
  lib.permission = permission_answer;
  recording::set_capture_library(&lib);
  const ChildQueryOptions probe{.program = DEVICE_QUERY_PROBE};
  struct Case {
    std::string kind, library_result, child_text, child_answer, result;
  };
  for (const Case& c : std::vector<Case>{{"system_audio", "timeout", "text:not_requested", "not_requested", "timeout"},
                                          {"system_audio", "timeout", "text:denied", "denied", "denied"},
                                          {"system_audio", "prompted", "text:granted\n", "granted", "granted"},
                                          {"system_audio", "prompted", "text:Granted", "unavailable", "unavailable"},
                                          {"system_audio", "prompted", "hang", "unavailable", "unavailable"},
                                          {"microphone", "granted", "text:denied", "denied", "granted"}}) {
    g_permission = R"({"system_audio_backend":"core_audio_tap","permission_result":")" + c.library_result + "\"}";
    mode(c.child_text);
    core::ManualClock clock;
    ChildQueryOptions options = probe;
    // Only the hanging child gets the manual clock; the others answer by themselves and need no
    // time to be skipped.
    if (c.child_text == "hang") options.clock = &clock;  // the three seconds pass at once
    auto answer = recording::request_audio_permission(c.kind, false, options);
    ASSERT_TRUE(answer) << c.child_text;
    EXPECT_EQ((*answer)["system_audio_permission"], c.child_answer) << c.child_text;
    EXPECT_EQ((*answer)["permission_result"], c.result) << c.child_text;
    EXPECT_EQ(answer->contains("permission_request_result"), c.kind == "system_audio");
    EXPECT_TRUE(no_children_left());
  }
  g_permission = "not json";
  EXPECT_EQ(recording::request_audio_permission("microphone", false, probe).error().message,
            "Audio permission result is unavailable");
  // The explicit length keeps the NUL as a fourth byte of the name. g_permission still holds "not
  // json" here, so getting this error rather than the one above shows that the kind is checked
  // before the library's answer is parsed.
  EXPECT_EQ(recording::request_audio_permission(std::string_view("mic\0", 4), false, probe).error().message,
            "Unsupported audio permission");
  recording::set_capture_library(nullptr);
}

// The children run the application beside the caller when it can be run; else the caller itself
// (the application is its own neighbour).
TEST(DeviceQueryProgram, TheApplicationBesideTheCallerIsUsedOnlyWhenItIsAnExecutableFile) {
  vtest::TempDir dir;
  const auto program = dir.path() / "app_recording_tests";
  const auto helper = dir.path() / recording::kApplicationExecutableName;
  auto write = [](const std::filesystem::path& p, std::filesystem::perms mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, mode);
  };
  write(program, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool helper_used;
  };
  // Existence alone or permission bits alone would not do: a folder usually has execute bits, and
  // a dangling link is an entry with nothing behind it. A link is judged by its target, so one to
  // an executable file counts.
  const Case cases[] = {
      {"missing", [] {}, false},
      {"not executable", [&] { write(helper, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write); },
       false},
      {"a folder", [&] { std::filesystem::create_directory(helper); }, false},
      {"a dangling link", [&] { std::filesystem::create_symlink(dir.path() / "gone", helper); }, false},
      {"executable", [&] { write(helper, std::filesystem::perms::owner_all); }, true},
      {"a link to an executable", [&] {
         write(dir.path() / "real-helper", std::filesystem::perms::owner_all);
         std::filesystem::create_symlink(dir.path() / "real-helper", helper);
       }, true},
  };
  for (const Case& c : cases) {
    // Each case starts without a helper. remove_all handles a file, a folder and a link alike, and
    // removes a link without touching its target.
    std::filesystem::remove_all(helper);
    c.make();
    EXPECT_EQ(recording::query_child_program(program, helper), c.helper_used ? helper : program) << c.name;
  }
}

}  // namespace
