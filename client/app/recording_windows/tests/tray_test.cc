// The input-activity watch and the tray over a scripted capture library and a headless shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/detached.h"
#include "locale/catalogue.h"
#include "recording/recorder_front.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/popover/popover.h"
#include "recording_windows/recording_windows.h"
#include "recording_windows/tray.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

namespace tray_test {

namespace {

using Json = core::json::Value;

const char* g_watch_answer = nullptr;  // what the scripted library answers
const char* g_apps_answer = nullptr;

char* dup(const char* s) { return s ? ::strdup(s) : nullptr; }

class TrayAndWatch : public ::testing::Test {
 protected:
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
  ~TrayAndWatch() override {
    (void)recording::watch_input_activity(app_, false);
    recording::set_capture_library(nullptr);
  }
  size_t emitted(const std::string& event) {
    size_t n = 0;
    for (const auto& e : shell_.log("emit"))
      if (e.detail.dump().find(event) != std::string::npos) ++n;
    return n;
  }

  recording::CaptureLibrary lib_;
  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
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
    if (!c.ok) {
      EXPECT_EQ(r.error().message, recording::kObservationUnavailable);
    }
  }
}

TEST_F(TrayAndWatch, SnapshotsReachThePageOnlyWhileWatching) {
  g_watch_answer = R"({"supported":true,"watching":true,"processes":[]})";
  recording::on_input_activity_changed(R"({"processes":[{"pid":1}]})");
  EXPECT_EQ(emitted("audio-input-activity"), 0u);
  ASSERT_TRUE(recording::watch_input_activity(app_, true));
  Json seen;
  recording::set_input_activity_listener([&](app::App&, const Json& s) { seen = s; });
  recording::on_input_activity_changed(R"({"processes":[{"pid":1}],"listener_healthy":false})");
  recording::on_input_activity_changed("not json");
  recording::on_input_activity_changed(nullptr);
  EXPECT_EQ(emitted("audio-input-activity"), 1u);
  EXPECT_EQ(seen["processes"][0]["pid"], 1);
  ASSERT_TRUE(recording::watch_input_activity(app_, false));
  recording::on_input_activity_changed(R"({"processes":[]})");  // late delivery after stop
  EXPECT_EQ(emitted("audio-input-activity"), 1u);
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
    const auto at = tray.find(id);
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << "menu order";
    last = at;
  }
  EXPECT_EQ(recording::tray_command("recording-pause", "paused"), "resume");
  EXPECT_EQ(recording::tray_command("recording-pause", "Paused"), "pause");
  EXPECT_EQ(recording::tray_command("recording-pause", "recording"), "pause");
  EXPECT_EQ(recording::tray_command("recording-open", ""), "show");
  EXPECT_EQ(recording::tray_command("something-else", ""), "");
}

TEST_F(TrayAndWatch, TheTrayShowsACopyOfTheApplicationsIconWhenItHasOne) {
  ASSERT_TRUE(recording::install_tray(app_));
  EXPECT_TRUE(shell_.log("tray").back().detail["image"].is_null()) << "no icon of the application yet";
  EXPECT_FALSE(shell_.log("tray").back().detail["icon"].get<std::string>().empty());
  const shell::WindowIcon icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  ASSERT_TRUE(shell_.set_default_window_icon(icon));
  recording::refresh_tray_labels(app_);
  const Json image = shell_.log("tray").back().detail["image"];
  EXPECT_EQ(image, (Json{{"width", 2}, {"height", 1}, {"rgba", icon.rgba}}));
}

// A language switch relabels the menu and keeps the recording's clock on the tray.
TEST_F(TrayAndWatch, ALanguageSwitchKeepsTheRecordingsClockAndMark) {
  auto front = std::make_shared<recording::RecorderFront>();
  app_.state.manage(std::make_shared<recording::Recorder>(front));
  ASSERT_TRUE(recording::install_tray(app_));
  const struct {
    const char* phase;
    const char* label;
  } rows[] = {{"paused", "\u2161 05:07"}, {"save_failed", "!"}, {"recording", "\u25CF 05:07"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.phase);
    {
      auto guard = front->snapshot_mu.lock();
      ASSERT_TRUE(guard);
      front->snapshot.phase = row.phase;
      front->snapshot.seconds = 307;
    }
    recording::refresh_tray_labels(app_);
    const auto trays = shell_.log("tray");
    ASSERT_FALSE(trays.empty());
    EXPECT_EQ(trays.back().detail["label"], row.label);
    EXPECT_NE(trays.back().detail["tooltip"], "Vesperlyn");
  }
}

TEST_F(TrayAndWatch, MeetingAppListAndDiagnosticsRefuseMalformedAnswers) {
  g_apps_answer = R"({"apps":["google-meet","zoom"]})";
  EXPECT_EQ(*recording::available_meeting_apps(), (std::vector<std::string>{"google-meet", "zoom"}));
  for (const char* bad : {R"({"apps":["zoom",3]})", R"({"apps":"zoom"})", "{}", "nope"}) {
    g_apps_answer = bad;
    auto r = recording::available_meeting_apps();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, recording::kObservationUnavailable);
  }
  EXPECT_EQ(recording::meeting_diagnostics(), Json({{"error", "App observation is unavailable."}}));
}

}  // namespace

namespace {

TEST_F(TrayAndWatch, TheTraySetUpCreatesTheHiddenPopoverAndNoticeWindows) {
  ASSERT_TRUE(recording::install_tray(app_));
  for (const char* label : {"recording-popover", "meeting-notice"}) {
    auto w = shell_.window(label);
    ASSERT_TRUE(w) << label;
    EXPECT_FALSE(*w->is_visible()) << label;
  }
  EXPECT_EQ(shell_.window("recording-popover")->state()->width, 360);
  EXPECT_EQ(shell_.window("meeting-notice")->state()->width, 380);
  // A second set-up finds the windows there and stops at the first.
  EXPECT_FALSE(recording::install_tray(app_));
}

TEST_F(TrayAndWatch, ProcessingFinishedNotifiesOnlyWhenTheRecorderSaysSo) {
  // Without the tray's ports nobody says the user wants it.
  const size_t unset = shell_.log("notify").size();
  EXPECT_EQ(recording::notify_processing_finished(app_, true).first, false);
  EXPECT_EQ(shell_.log("notify").size(), unset);

  bool wanted = false;
  recording::set_tray_ports(app_, {.ready_notification = [&wanted] { return wanted; }});
  const struct {
    const char* name;
    bool wanted;
    bool notes;
    const char* title;  // null: nothing is sent
  } cases[] = {{"on, notes", true, true, "Notes ready"},
               {"on, transcript", true, false, "Transcript ready"},
               {"off", false, true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wanted = c.wanted;
    const size_t before = shell_.log("notify").size();
    auto [sent, result] = recording::notify_processing_finished(app_, c.notes);
    EXPECT_EQ(sent, c.title != nullptr);
    EXPECT_TRUE(result);
    const auto notes = shell_.log("notify");
    ASSERT_EQ(notes.size(), before + (c.title ? 1 : 0));
    if (c.title) {
      EXPECT_NE(notes.back().detail.dump().find(c.title), std::string::npos) << notes.back().detail.dump();
      EXPECT_NE(notes.back().detail.dump().find("finished processing locally"), std::string::npos);
    }
  }
}

// The menu's recorder items send the command the status calls for on a thread of their own; a
// refused command brings the recorder window forward instead. Without the ports, or without a
// disconnect service, an item does nothing.
TEST_F(TrayAndWatch, MenuItemsSendTheRecorderTheirCommandsThroughThePorts) {
  recording::handle_tray_menu_event(app_, recording::kTrayPause);  // no ports: nothing to reach

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> sent;
  std::string status = "recording";
  std::string refuse;
  // The command's thread reads the status again after its answer, while the next case sets it.
  recording::set_tray_ports(app_, {.recorder_status = [&] {
                                     std::lock_guard lock(mu);
                                     return status;
                                   },
                                   .send_recorder_command = [&](const std::string& command) -> core::Result<Json> {
                                     std::lock_guard lock(mu);
                                     sent.push_back(command);
                                     changed.notify_all();
                                     if (command == refuse) return core::fail("Recorder stopped responding");
                                     return Json(true);
                                   }});
  auto sent_after = [&](size_t count) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= count; });
    return sent;
  };
  const struct {
    const char* item;
    const char* status;
    const char* refuse;
    std::vector<std::string> commands;
  } cases[] = {{recording::kTrayPause, "recording", "", {"pause"}},
               {recording::kTrayPause, "paused", "", {"resume"}},
               {recording::kTrayStop, "recording", "", {"stop"}},
               {recording::kTrayOpen, "idle", "", {"show"}},
               {recording::kTrayStop, "recording", "stop", {"stop", "show"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " " + c.status);
    {
      std::lock_guard lock(mu);
      sent.clear();
      status = c.status;
      refuse = c.refuse;
    }
    recording::handle_tray_menu_event(app_, c.item);
    EXPECT_EQ(sent_after(c.commands.size()), c.commands);
  }
  // The device lines send nothing; the disconnect item has no service behind it.
  {
    std::lock_guard lock(mu);
    sent.clear();
  }
  recording::handle_tray_menu_event(app_, recording::kTrayDeviceStatus);
  recording::handle_tray_menu_event(app_, recording::kTrayDisconnect);
  app_.tasks.shutdown();
  // The commands' threads reach this test's state until they end.
  EXPECT_TRUE(core::wait_detached_idle(std::chrono::minutes(2), core::real_clock()));
  std::lock_guard lock(mu);
  EXPECT_TRUE(sent.empty());
}

// A press that can do nothing now (nothing recording, no device) says so in a notification under
// the item's label, in the interface's language; a refused command still brings the window forward.
TEST_F(TrayAndWatch, AnItemThatCouldNotActSaysSoInANotification) {
  app_.state.manage(std::make_shared<app::NativeTexts>(app::NativeTexts{
      [] { return std::string("ru"); },
      [](const std::string& language, std::string_view key) { return locale::translate(language, key); }}));
  std::mutex mu;
  std::vector<std::string> sent;
  std::string status = "idle";
  std::string refuse;
  bool answer_null = false;
  bool device_linked = false;
  recording::set_tray_ports(app_, {.recorder_status = [&] {
                                     std::lock_guard lock(mu);
                                     return status;
                                   },
                                   .send_recorder_command = [&](const std::string& command) -> core::Result<Json> {
                                     std::lock_guard lock(mu);
                                     sent.push_back(command);
                                     if (command == refuse) {
                                       // A refused resume: the recording ended after the menu read its status.
                                       if (command == "resume") status = "idle";
                                       return core::fail("There is no paused recording.");
                                     }
                                     if (command == "stop" && answer_null) return Json(nullptr);
                                     return Json(true);
                                   },
                                   .disconnect_recorder = [&] {
                                     std::lock_guard lock(mu);
                                     sent.push_back("disconnect");
                                     return device_linked;
                                   }});
  const struct {
    const char* name;
    const char* item;
    const char* status;
    const char* refuse;
    bool stop_null;
    bool linked;
    std::vector<std::string> commands;
    const char* title;  // null: no notification
    const char* body;
  } cases[] = {
      {"pause with nothing recording", recording::kTrayPause, "idle", "pause", false, false, {"pause", "show"},
       "Пауза / продолжить запись", "Сейчас ничего не записывается, поэтому приостанавливать или продолжать нечего."},
      {"resume refused after the recording ended", recording::kTrayPause, "paused", "resume", false, false,
       {"resume", "show"}, "Пауза / продолжить запись",
       "Сейчас ничего не записывается, поэтому приостанавливать или продолжать нечего."},
      {"stop that stopped nothing", recording::kTrayStop, "idle", "", true, false, {"stop"},
       "Завершить и сохранить запись", "Сейчас ничего не записывается, поэтому завершать и сохранять нечего."},
      {"disconnect with no device", recording::kTrayDisconnect, "idle", "", false, false, {"disconnect"},
       "Отключить устройство", "Устройство не подключено, поэтому отключать нечего."},
      {"pause while recording", recording::kTrayPause, "recording", "", false, false, {"pause"}, nullptr, nullptr},
      {"stop that saved a recording", recording::kTrayStop, "recording", "", false, false, {"stop"}, nullptr, nullptr},
      {"disconnect of a connected device", recording::kTrayDisconnect, "idle", "", false, true, {"disconnect"},
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      sent.clear();
      status = c.status;
      refuse = c.refuse;
      answer_null = c.stop_null;
      device_linked = c.linked;
    }
    const size_t notes_before = shell_.log("notify").size();
    const long idle_holders = app_.state.get<recording::TrayPorts>().use_count();
    recording::handle_tray_menu_event(app_, c.item);
    // The press is over once its thread or task has let go of the ports; what it posted runs then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline &&
           app_.state.get<recording::TrayPorts>().use_count() > idle_holders)
      std::this_thread::yield();
    shell_.run_until_idle();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(sent, c.commands);
    }
    const auto notes = shell_.log("notify");
    if (!c.title) {
      EXPECT_EQ(notes.size(), notes_before) << notes.back().detail.dump();
      continue;
    }
    ASSERT_EQ(notes.size(), notes_before + 1);
    EXPECT_EQ(notes.back().detail["title"], c.title) << notes.back().detail.dump();
    EXPECT_EQ(notes.back().detail["body"], c.body) << notes.back().detail.dump();
  }
}

// The desktop's indicator reports no click on the icon: the menu's first item opens and closes the
// quick-recording popover in its place, at the status area's corner of the work area.
TEST_F(TrayAndWatch, TheMenusFirstItemTogglesTheQuickRecordingPopover) {
  shell_.set_monitors({{1, 0, 0, 1920, 1080, 0, 30, 1920, 1050}});
  ASSERT_TRUE(recording::install_tray(app_));
  const Json items = shell_.log("tray").back().detail["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_NE(items[0].dump().find(recording::kTrayQuickRecording), std::string::npos) << items.dump();
  EXPECT_NE(items[0].dump().find("Vesperlyn Quick Recording"), std::string::npos) << items.dump();
  ASSERT_TRUE(recording::is_tray_item(recording::kTrayQuickRecording));
  auto popover = shell_.window("recording-popover");
  recording::handle_tray_menu_event(app_, recording::kTrayQuickRecording);
  EXPECT_TRUE(*popover->is_visible());
  EXPECT_EQ(emitted("recording-popover-open"), 1u);
  EXPECT_EQ(popover->state()->x, 1920 - 8 - 360);
  EXPECT_EQ(popover->state()->y, 30 + 8);
  recording::handle_tray_menu_event(app_, recording::kTrayQuickRecording);
  EXPECT_FALSE(*popover->is_visible());
  // Only a released left button acts.
  using Event = recording::TrayIconEvent;
  for (const Event& e : {Event{Event::Button::Right, true, {}}, Event{Event::Button::Left, false, {}},
                         Event{Event::Button::Middle, true, {}}}) {
    recording::handle_tray_icon_event(app_, e);
    EXPECT_FALSE(*popover->is_visible());
  }
  EXPECT_EQ(emitted("recording-popover-open"), 1u);
}

TEST_F(TrayAndWatch, ShowingTheMainWindowHidesThePopoverAndTellsTheMainPage) {
  ASSERT_TRUE(recording::install_tray(app_));
  auto popover = shell_.window("recording-popover");
  ASSERT_TRUE(popover->show());
  (void)shell_.window("main")->hide();
  recording::show_main_window(app_, Json{{"memo", "m1"}});
  shell_.run_until_idle();
  EXPECT_FALSE(*popover->is_visible());
  EXPECT_TRUE(*shell_.window("main")->is_visible());
  EXPECT_EQ(emitted("recording-open"), 1u);

  EXPECT_TRUE(recording::hide_recorder_window(app_));
}

TEST(TrayWithoutMain, ShowingTheMainWindowWithoutOneStillHidesThePopover) {
  vtest::TempDir dir;
  shell::HeadlessShell shell;
  app::App app{shell, dir.path()};
  ASSERT_TRUE(recording::popover::create_window(app));
  ASSERT_TRUE(shell.window("recording-popover")->show());
  recording::show_main_window(app, nullptr);
  shell.run_until_idle();
  EXPECT_FALSE(*shell.window("recording-popover")->is_visible());
}

}  // namespace

namespace {

TEST_F(TrayAndWatch, AfterTheTraySetUpSnapshotsReachTheMeetingNotice) {
  ASSERT_TRUE(recording::install_tray(app_));
  g_watch_answer = R"({"supported":true,"watching":true,"query_succeeded":true,"processes":[]})";
  ASSERT_TRUE(recording::watch_input_activity(app_, true));
  recording::meeting_notice::set_recording_context(app_, "auto", {"teams"}, false);
  recording::meeting_notice::set_ready(app_, true);
  recording::on_input_activity_changed(
      R"({"supported":true,"watching":true,"query_succeeded":true,"processes":[{"input_active":true,"app_key":"teams"}]})");
  EXPECT_EQ(recording::meeting_notice::get_view(app_)["app"], "teams");
  recording::set_input_activity_listener(nullptr);
}

}  // namespace

namespace {

TEST_F(TrayAndWatch, TheRecorderLineFollowsTheRecorderHandedTheItemAtTheTraySetUp) {
  // The recorder service, handed the line when the tray is set up, shows its state at once.
  recording::set_tray_ports(app_, {.attach_device_status = [this] {
                                     recording::show_device_status(app_, "KVB-100", "native.phase.ready");
                                   }});
  // The locale's texts, as the shell's context services install them, with the interface in English.
  app_.state.manage(std::make_shared<app::NativeTexts>(app::NativeTexts{
      [] { return std::string("en"); },
      [](const std::string& language, std::string_view key) { return locale::translate(language, key); }}));
  auto device_line = [&] {
    const auto trays = shell_.log("tray");
    if (trays.empty()) return std::string();
    for (const Json& item : trays.back().detail["items"])
      if (item["id"] == "device-status") return item["label"].get<std::string>();
    return std::string();
  };
  ASSERT_TRUE(recording::install_tray(app_));
  EXPECT_EQ(device_line(), "KVB-100: Ready");
  recording::show_device_status(app_, std::nullopt, "native.phase.paused");
  EXPECT_EQ(device_line(), "Dornavel AI Note Taker: Connection paused");
  // A name that is there is shown as it stands, an empty one too.
  recording::show_device_status(app_, "", "native.phase.ready");
  EXPECT_EQ(device_line(), ": Ready");
}

}  // namespace

}  // namespace tray_test
