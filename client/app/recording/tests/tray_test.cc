// The input-activity watch and the tray over a scripted capture library and a headless shell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture_callbacks/capture_callbacks.h"
#include "recording/tray.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace {

using Json = core::json::Value;

// The lambdas in the fixture capture nothing and read their answers from these globals. Nothing
// resets them between tests, so a test has to set the answer it depends on.
const char* g_watch_answer = nullptr;  // what the scripted library answers
const char* g_apps_answer = nullptr;

// Makes a heap copy because the table's free_string releases answers with std::free. Null is
// passed through as a null answer, since strdup must not be given one.
char* dup(const char* s) { return s ? ::strdup(s) : nullptr; }

class TrayAndWatch : public ::testing::Test {
 protected:
  // The table is registered by address, so lib_ has to stay alive until the destructor unregisters
  // it.
  TrayAndWatch() {
    lib_.free_string = [](char* s) { std::free(s); };
    lib_.input_activity_watch = [](bool, void (*)(const char*)) { return dup(g_watch_answer); };
    lib_.available_meeting_apps = [] { return dup(g_apps_answer); };
    lib_.meeting_diagnostics = [] { return dup("not json"); };
    recording::set_capture_library(&lib_);
    shell::WindowConfig main;
    main.label = "main";
    main.url = "app://localhost/index.html";
    (void)shell_.create_window(main);
  }
  // The watch is stopped while the table is still registered. Its result is ignored because the
  // last scripted answer may be a failing one.
  ~TrayAndWatch() override {
    (void)recording::watch_input_activity(app_, false);
    recording::set_capture_library(nullptr);
  }
  // Matches the name anywhere in the dumped detail, so an event name inside a payload would count
  // too.
  size_t emitted(const std::string& event) {
    size_t n = 0;
    for (const auto& e : shell_.log("emit"))
      if (e.detail.dump().find(event) != std::string::npos) ++n;
    return n;
  }

  recording::CaptureLibrary lib_;
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  // Declared last because it is built from shell_ and dir_; it is also destroyed before them.
  app::App app_{shell_, dir_.path()};
};

TEST_F(TrayAndWatch, WatchAnswersTheSnapshotOrTheUnavailableText) {
  const struct {
    const char* answer;
    bool ok;
  } cases[] = {{R"({"supported":true,"watching":true,"processes":[]})", true},
               {nullptr, false},
               {"{broken", false},
               {R"({"error":"App observation is temporarily unavailable."})", false}};
  for (const auto& c : cases) {
    g_watch_answer = c.answer;
    auto r = recording::watch_input_activity(app_, true);
    EXPECT_EQ(r.has_value(), c.ok) << (c.answer ? c.answer : "NULL");
    // A null answer, broken JSON and an object carrying an error all end in the same message.
    if (!c.ok) {
      EXPECT_EQ(r.error().message, recording::kObservationUnavailable);
    }
  }
}

TEST_F(TrayAndWatch, SnapshotsReachThePageOnlyWhileWatching) {
  g_watch_answer = R"({"supported":true,"watching":true,"processes":[]})";
  // No watch has been started yet, so even a well-formed snapshot is dropped.
  recording::on_input_activity_changed(R"({"processes":[{"pid":1}]})");
  EXPECT_EQ(emitted("audio-input-activity"), 0u);
  ASSERT_TRUE(recording::watch_input_activity(app_, true));
  Json seen;
  recording::set_input_activity_listener([&](app::App&, const Json& s) { seen = s; });
  // Of these three deliveries only this one parses, so the count below is 1. The listener receives
  // the parsed snapshot as well.
  recording::on_input_activity_changed(R"({"processes":[{"pid":1}],"listener_healthy":false})");
  recording::on_input_activity_changed("not json");
  recording::on_input_activity_changed(nullptr);
  EXPECT_EQ(emitted("audio-input-activity"), 1u);
  EXPECT_EQ(seen["processes"][0]["pid"], 1);
  ASSERT_TRUE(recording::watch_input_activity(app_, false));
  recording::on_input_activity_changed(R"({"processes":[]})");  // late delivery after stop
  EXPECT_EQ(emitted("audio-input-activity"), 1u);
  // The listener refers to the local `seen`, so it must be removed before the test returns.
  recording::set_input_activity_listener(nullptr);
}

TEST_F(TrayAndWatch, TrayHasSixItemsAndPauseFollowsTheStatus) {
  ASSERT_TRUE(recording::install_tray(app_));
  const auto trays = shell_.log("tray");
  ASSERT_EQ(trays.size(), 1u);
  const std::string tray = trays[0].detail.dump();
  size_t last = 0;
  for (const char* id : {"recording-open", "recording-pause", "recording-stop", "device-status", "device-disconnect",
                         "recording-quit"}) {
    // Finds the first occurrence of each id; each must lie beyond the previous one, which turns
    // text positions into a check of menu order.
    const auto at = tray.find(id);
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << "menu order";
    last = at;
  }
  EXPECT_EQ(recording::tray_command("recording-pause", "paused"), "resume");
  // The status comparison is case-sensitive: only "paused" turns the item into resume.
  EXPECT_EQ(recording::tray_command("recording-pause", "Paused"), "pause");
  EXPECT_EQ(recording::tray_command("recording-pause", "recording"), "pause");
  EXPECT_EQ(recording::tray_command("recording-open", ""), "show");
  EXPECT_EQ(recording::tray_command("something-else", ""), "");
}

TEST_F(TrayAndWatch, MeetingAppListAndDiagnosticsRefuseMalformedAnswers) {
  g_apps_answer = R"({"apps":["google-meet","zoom"]})";
  EXPECT_EQ(*recording::available_meeting_apps(), (std::vector<std::string>{"google-meet", "zoom"}));
  // One bad element refuses the whole list: ["zoom",3] gives an error, not a list with just
  // "zoom".
  for (const char* bad : {R"({"apps":["zoom",3]})", R"({"apps":"zoom"})", "{}", "nope"}) {
    g_apps_answer = bad;
    auto r = recording::available_meeting_apps();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, recording::kObservationUnavailable);
  }
  // The fixture answers "not json" here. Diagnostics report that as an object with an error
  // member, unlike the calls above, which return a failed result.
  EXPECT_EQ(recording::meeting_diagnostics(), Json({{"error", "App observation is unavailable."}}));
}

}  // namespace
