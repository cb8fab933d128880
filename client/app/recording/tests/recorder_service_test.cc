// The recorder as the program runs it: the worker on its own thread behind the command queue, the
// front end's commands through Recorder::send_command, real time and the deterministic capture
// library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_runtime/app.h"
#include "app_setup/recorder_service.h"
#include "app_setup/recorder_windows.h"
#include "app_setup/router_wiring.h"
#include "asset_download/prepare/whisper_status.h"
#include "capture_callbacks/capture_callbacks.h"
#include "cloud_ai/config.h"
#include "cloud_ai/tables.h"
#include "core/journal.h"
#include "core/wav_reader.h"
#include "recorder_fixture_support.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "recording/state_documents.h"
#include "recording_windows/tray.h"
#include "shell/headless/headless_shell.h"
#include "testing/model_storage_root.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// A worker on the workspace in `dir` whose device query answers the fixture's snapshot.
recording::WorkerDeps worker_deps(const fs::path& dir, workspace::WorkspaceState& ws,
                                  const std::shared_ptr<recording::RecorderFront>& front) {
  recording::WorkerDeps deps;
  deps.workspace = &ws.database();
  deps.workspace_dir = dir;
  deps.recording_dir = dir / "recording";
  fs::create_directories(deps.recording_dir);
  deps.front = front;
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    return rectest::device_snapshot();
  };
  return deps;
}

TEST(RecorderService, StartAndStopThroughTheCommandQueueCommitAMemoOfTheRecordedLength) {
  rectest::FakeCapture fake;
  ASSERT_TRUE(rectest::bind_fake_devices(CAPTURE_FAKE_LIBRARY, fake));
  vtest::TempDir dir;
  auto opened = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(opened);
  auto ws = std::make_shared<workspace::WorkspaceState>(std::move(*opened));
  auto front = std::make_shared<recording::RecorderFront>();
  std::vector<std::string> events;
  std::mutex events_mu;
  {
    recording::WorkerDeps deps = worker_deps(dir.path(), *ws, front);
    deps.emit = [&](std::string_view event, const Value&) -> core::Status {
      std::lock_guard lock(events_mu);
      events.emplace_back(event);
      return {};
    };
    recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)));
    recording::Recorder recorder(front);

    core::Result<Value> started = core::fail("not tried");
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < deadline) {
      started = recorder.send_command("start", Value{{"return_session_id", true}});
      if (started || started.error().message != "device_query_failed") break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->is_object());
    const std::string id = (*started)["session_id"].get<std::string>();
    auto status = recorder.send_command("status", Value(nullptr));
    ASSERT_TRUE(status && status->is_object());
    EXPECT_EQ((*status)["phase"], "recording");

    std::vector<float> block(480, 0.5f);
    for (int i = 0; i < 30; ++i) {
      fake.push("mic", block.data(), int32_t(block.size()));
      std::this_thread::sleep_for(10ms);
    }
    auto memo = recorder.send_command("stop", Value{{"session_id", id}});
    ASSERT_TRUE(memo) << memo.error().message;
    ASSERT_TRUE(memo->is_object());
    auto duration = core::json::as_number((*memo)["duration"]);
    ASSERT_TRUE(duration);
    EXPECT_GT(*duration, 0.2);
    auto reader = core::WavReader::open(recording::recording_audio_path(dir.path(), id));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->total_samples(), uint64_t(std::llround(*duration * 48000.0)));
  }
  // The host joined the worker; the queue refuses further commands.
  EXPECT_TRUE(front->commands.closed());
  std::lock_guard lock(events_mu);
  EXPECT_NE(std::find(events.begin(), events.end(), "recording-saved"), events.end());
  fake.reset();
  recording::set_capture_library(nullptr);
}

TEST(RecorderService, AfterShutdownTheWorkerIsGoneAndEveryCommandIsRefusedAtOnce) {
  rectest::FakeCapture fake;
  ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake));
  fake.reset();
  fake.add_input("mic", "Microphone", 1, 48000, true);
  vtest::TempDir dir;
  auto opened = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(opened);
  auto ws = std::make_shared<workspace::WorkspaceState>(std::move(*opened));
  auto front = std::make_shared<recording::RecorderFront>();
  {
    recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(worker_deps(dir.path(), *ws, front)));
    recording::Recorder recorder(front);
    recorder.shutdown();  // answered by the worker, which then ends
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!front->commands.closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(front->commands.closed());
    auto after = recorder.send_command("pause", Value::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "Recorder is unavailable");
    recorder.request_shutdown();  // nobody takes it, and nobody waits
    auto status = recorder.send_command("status", nullptr);
    EXPECT_TRUE(status) << "the shared state still answers";
  }
  fake.reset();
  recording::set_capture_library(nullptr);
}

// The live transcript switched on and off during a recording, as the record page does: its
// "live-transcription" action through the recorder's front to the worker thread, with the live
// services the program gives the recorder (the workspace's cloud selection is read while the
// switch holds the writer lock). The recorder must go on recording and still stop.
class RecorderServiceLive : public ::testing::Test {
 protected:
  // Past this the worker is stuck for good: its host would join it forever at teardown, so the
  // run ends here as a failure.
  static constexpr auto kAnswerBound = 60s;

  // The program's speech runtime looks for its models in the tests' storage root only.
  RecorderServiceLive() : app_(shell_, app_dir_.path()) { (void)vtest::model_storage_root(); }

  [[noreturn]] static void stuck(const std::string& what) {
    ADD_FAILURE() << what << " within " << kAnswerBound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }

  void SetUp() override {
    ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake_));
    fake_.reset();
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    fake_.add_output("speakers", "Speakers", 1, 48000, true);
    recording::set_save_services({});
    auto opened = workspace::Workspace::open(ws_dir_.path());
    ASSERT_TRUE(opened);
    ws_ = workspace::router::manage_workspace(app_, std::move(*opened));
  }

  void TearDown() override {
    host_.reset();
    app_.tasks.shutdown();
    fake_.reset();
    recording::set_capture_library(nullptr);
  }

  // A verified cloud speech model selected for live transcription across the workspace.
  void select_cloud_live_model() {
    auto held = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(held);
    storage::Connection& c = held->connection();
    ASSERT_TRUE(cloud_ai::create_tables(c));
    Value config = cloud_ai::load_cloud_config(c).value();
    config["connections"] = Value::array({Value{{"id", "c"}, {"revision", "cr1"}, {"key_ref", "conn-c"},
                                                {"protocol", "deepgram"}, {"base_url", "https://127.0.0.1:9"}}});
    config["models"] = Value::array({Value{{"id", "im1"}, {"connection_id", "c"}, {"revision", "mr1"},
                                           {"model_id", "nova-3"}, {"name", "Nova"},
                                           {"capabilities", Value::array({"transcription_live"})},
                                           {"verified", {{"transcription_live", {{"state", "verified"}}}}}}});
    config["selections"]["global"]["transcription_live"] = Value{{"mode", "cloud"}, {"model_id", "im1"}};
    ASSERT_TRUE(cloud_ai::save_cloud_config(c, config));
  }

  void start_recorder(recording::LiveServices live) {
    recording::WorkerDeps deps = worker_deps(ws_dir_.path(), *ws_, front_);
    deps.live = std::move(live);
    host_ = std::make_unique<recording::RecorderHost>(front_, ws_,
                                                      std::make_unique<recording::RecorderWorker>(std::move(deps)));
  }

  // The page's call: an answer at once, or the worker's within the bound.
  core::Result<Value> page(std::string_view action, Value body) {
    auto [sender, receiver] = core::make_oneshot<Value>();
    if (auto now = recorder_.handle_frontend_command(action, std::move(body), std::move(sender))) return *now;
    auto answer = receiver.wait(kAnswerBound);
    if (!answer && answer.error().reason_code == "timeout")
      stuck("the recorder did not answer \"" + std::string(action) + "\"");
    return answer;
  }

  std::string start_recording() {
    core::Result<Value> started = core::fail("not tried");
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < deadline) {
      started = page("start", Value{{"return_session_id", true}});
      if (started || started.error().message != "device_query_failed") break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(started) << started.error().message;
    if (!started || !started->is_object()) return {};
    return (*started)["session_id"].get<std::string>();
  }

  core::Result<Value> switch_live(const std::string& id, bool enabled) {
    return page("live-transcription", Value{{"session_id", id}, {"enabled", enabled}});
  }

  // A voice for `ms` in 10 ms blocks, paced like the device.
  void speak(int ms) {
    std::vector<float> block(480);
    for (int b = 0; b < ms / 10; ++b) {
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * float(size_t(b) * block.size() + i) / 48000.0f);
      fake_.push("mic", block.data(), int32_t(block.size()));
      std::this_thread::sleep_for(10ms);
    }
  }

  // The recording's timer as the page shows it, once it has passed `seconds` (within the bound).
  double timer_past(double seconds) {
    double shown = -1;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = page("status", nullptr);
      if (status && status->is_object()) shown = core::json::as_number((*status)["seconds"]).value_or(-1);
      if (shown > seconds) break;
      std::this_thread::sleep_for(10ms);
    }
    return shown;
  }

  // What switching on answers: the control's `enabled`, or the refusal.
  struct SwitchedOn {
    bool live_runs = false;
    const char* refusal = nullptr;
  };
  void expect_switched_on(const core::Result<Value>& on, SwitchedOn expected) {
    if (expected.refusal) {
      ASSERT_FALSE(on);
      EXPECT_EQ(on.error().message, expected.refusal);
      return;
    }
    ASSERT_TRUE(on) << on.error().message;
    EXPECT_EQ((*on)["enabled"], expected.live_runs);
  }

  // Records with the live transcript switched on, asked on again and switched off, then stops; the
  // recording's file holds the whole recording, before and after the switches.
  void record_switching_live(recording::LiveServices live, SwitchedOn expected) {
    start_recorder(std::move(live));
    const std::string id = start_recording();
    ASSERT_FALSE(id.empty());
    speak(300);
    EXPECT_GT(timer_past(0.25), 0.25);
    auto on = switch_live(id, true);
    expect_switched_on(on, expected);
    speak(300);
    EXPECT_GT(timer_past(0.55), 0.55) << "the recording goes on after the switch";
    auto again = switch_live(id, true);
    expect_switched_on(again, expected);
    if (on && again) {
      EXPECT_EQ((*again)["revision"], (*on)["revision"]);
    }
    auto off = switch_live(id, false);
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ((*off)["enabled"], false);
    speak(300);
    EXPECT_GT(timer_past(0.85), 0.85);

    auto memo = page("stop", Value{{"session_id", id}});
    ASSERT_TRUE(memo) << memo.error().message;
    auto duration = core::json::as_number(core::json::member(*memo, "duration"));
    ASSERT_TRUE(duration);
    EXPECT_GT(*duration, 0.85);
    auto reader = core::WavReader::open(recording::recording_audio_path(ws_dir_.path(), id));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->total_samples(), uint64_t(std::llround(*duration * 48000.0)));
  }

  vtest::TempDir app_dir_;
  vtest::TempDir ws_dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  rectest::FakeCapture fake_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  std::shared_ptr<recording::RecorderFront> front_ = std::make_shared<recording::RecorderFront>();
  recording::Recorder recorder_{front_};
  std::unique_ptr<recording::RecorderHost> host_;
};

// Live translation kept on from an earlier run: setting the recorder up warms the translation up,
// which ends by telling the page how it went.
TEST_F(RecorderServiceLive, LiveTranslationKeptOnIsWarmedUpWhenTheRecorderIsSetUp) {
  shell::WindowConfig main;
  main.label = "main";
  main.url = "app://localhost/index.html";
  ASSERT_TRUE(shell_.create_window(main));
  recording::RecordingPreferences prefs;
  prefs.live_translation = true;
  fs::create_directories(ws_dir_.path() / "recording");
  ASSERT_TRUE(recording::write_recording_preferences(ws_dir_.path() / "recording" / "preferences.json", prefs));
  auto hold = std::make_shared<recording::DeviceQueryHold>();
  hold->close();  // no device-query child in this test
  ASSERT_TRUE(recording::create_service(app_, {.hold = hold}));
  bool reported = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
       !reported && std::chrono::steady_clock::now() < deadline;) {
    shell_.run_until_idle();
    for (const auto& e : shell_.log("emit")) reported = reported || e.detail.dump().find("translation-readiness") != std::string::npos;
    if (!reported) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reported);
}

// Without its integrity records the recorder cannot vouch for what it records: its set-up fails,
// and the application's start with it, instead of every recording failing later.
TEST_F(RecorderServiceLive, TheSetUpFailsWhenTheIntegrityStoreCannotBeOpened) {
  const fs::path database = ws_dir_.path() / "voice.sqlite3";
  const fs::path moved = ws_dir_.path() / "moved.sqlite3";
  fs::rename(database, moved);
  auto hold = std::make_shared<recording::DeviceQueryHold>();
  hold->close();
  const auto made = recording::create_service(app_, {.hold = hold});
  fs::rename(moved, database);
  EXPECT_FALSE(made);
  EXPECT_FALSE(app_.state.get<recording::Recorder>());
}

TEST_F(RecorderServiceLive, SwitchingTheLiveTranscriptWithoutASpeechModelDoesNotFreezeTheRecording) {
  runtime_journal::ScopedCapture journal;
  record_switching_live(recording::program_live_services(app_), {.live_runs = false});
  auto skipped = journal.sink().events_named("live_stopped");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped.back().fields["reason_code"], "live_model_unavailable");
}

// The start, a saved stop and a dismissed meeting prompt hide the "recorder" window, and with the
// saved notification on (its default) the saved recording is told on the desktop.
TEST_F(RecorderServiceLive, ASavedRecordingHidesTheRecorderWindowAndSaysSoOnTheDesktop) {
  shell::WindowConfig config;
  config.label = "recorder";
  config.url = "app://localhost/index.html";
  ASSERT_TRUE(shell_.create_window(config));
  ASSERT_TRUE(shell_.window("recorder")->show());
  recording::WorkerDeps deps = worker_deps(ws_dir_.path(), *ws_, front_);
  deps.hide_recorder_window = [this] { return recording::hide_recorder_window(app_); };
  deps.notify_saved = [this] { recording::notify_recording_saved(app_); };
  host_ = std::make_unique<recording::RecorderHost>(front_, ws_, std::make_unique<recording::RecorderWorker>(std::move(deps)));
  const std::string id = start_recording();
  ASSERT_FALSE(id.empty());
  shell_.run_until_idle();
  EXPECT_FALSE(*shell_.window("recorder")->is_visible()) << "the start hides it";
  ASSERT_TRUE(shell_.window("recorder")->show());
  speak(100);
  auto memo = page("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  shell_.run_until_idle();
  EXPECT_FALSE(*shell_.window("recorder")->is_visible()) << "the saved stop hides it";
  auto notes = shell_.log("notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].detail["title"], "Recording saved");
  EXPECT_EQ(notes[0].detail["body"], "Your recording is saved locally. Open Vesperlyn to play it or generate notes.");
  // A dismissed meeting prompt hides it too.
  ASSERT_TRUE(shell_.window("recorder")->show());
  ASSERT_TRUE(page("dismiss", Value::object()));
  shell_.run_until_idle();
  EXPECT_FALSE(*shell_.window("recorder")->is_visible()) << "the dismissal hides it";
}

// The "processing finished" notification asks the recorder's shared snapshot: a snapshot lock that
// a failed task left poisoned suppresses it, as does a recorder that is gone.
TEST_F(RecorderServiceLive, APoisonedSnapshotLockSuppressesTheProcessingFinishedNotification) {
  recording::set_tray_ports(app_, recording::program_tray_ports(app_));
  EXPECT_FALSE(recording::notify_processing_finished(app_, false).first) << "no recorder yet";
  auto hold = std::make_shared<recording::DeviceQueryHold>();
  hold->close();
  ASSERT_TRUE(recording::create_service(app_, {.hold = hold}));
  auto recorder = app_.state.get<recording::Recorder>();
  ASSERT_TRUE(recorder);
  auto sent = recording::notify_processing_finished(app_, true);
  EXPECT_TRUE(sent.first);
  ASSERT_EQ(shell_.log("notify").size(), 1u);
  EXPECT_EQ(shell_.log("notify")[0].detail["title"], "Notes ready");

  recorder->front().snapshot_mu.poison();
  const auto suppressed = recording::notify_processing_finished(app_, false);
  recorder->front().snapshot_mu.clear_poison();
  EXPECT_FALSE(suppressed.first);
  EXPECT_TRUE(suppressed.second);
  EXPECT_EQ(shell_.log("notify").size(), 1u) << "nothing more reached the desktop";
}

// The start asks only whether the model file is there at its size: a model of the right size that
// was never verified is not hashed here, and the missing speech runtime is what stops it.
TEST_F(RecorderServiceLive, TheStartCountsAModelOfTheRightSizeAsInstalledWithoutHashingIt) {
  const std::string id = "large-v3-turbo-q5_0";
  const auto asset = asset_download::prepare::resolve_whisper_model_asset(id);
  ASSERT_TRUE(asset) << asset.error().message;
  const auto folder = asset_download::prepare::whisper_models_dir();
  ASSERT_TRUE(folder);
  fs::create_directories(*folder);
  const fs::path model = *folder / asset->file;
  {
    std::FILE* f = std::fopen(model.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::resize_file(model, asset->bytes);  // sparse: nothing to read, and not the model's digest
  const auto reason = recording::program_live_services(app_).unavailable_reason(id);
  std::error_code ec;
  fs::remove(model, ec);
  EXPECT_EQ(reason, std::optional<std::string>("live_runtime_unavailable"));
  EXPECT_EQ(recording::program_live_services(app_).unavailable_reason(id),
            std::optional<std::string>("live_model_unavailable"));
}

TEST_F(RecorderServiceLive, SwitchingTheLiveTranscriptWithACloudConnectionIsRefusedAndTheRecordingGoesOn) {
  select_cloud_live_model();
  record_switching_live(recording::program_live_services(app_),
                        {.refusal = "live_transcription_cloud_mid_session_unsupported"});
}

// The model check verifies trained weights against the catalogue, so here the model counts as
// present and the session is one whose worker does not run; the rest, the stop's hand-off to its
// finalizer included, is the program's.
TEST_F(RecorderServiceLive, SwitchingARunningLiveTranscriptOnAgainAndOffKeepsRecordingAndStops) {
  runtime_journal::ScopedCapture journal;
  recording::LiveServices live = recording::program_live_services(app_);
  live.unavailable_reason = [](std::string_view) { return std::optional<std::string>(); };
  live.start = rectest::start_idle_live;
  record_switching_live(std::move(live), {.live_runs = true});
  if (HasFatalFailure()) return;
  // The finalizer writes to this workspace: the test ends after it.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  while (journal.sink().events_named("finalizer_complete").empty()) {
    if (std::chrono::steady_clock::now() >= deadline) stuck("the stop's finalizer did not finish");
    std::this_thread::sleep_for(10ms);
  }
}

TEST(RecorderService, LaunchAtLoginIsReadFromTheAutostartEntryWhenTheLoopBegins) {
  struct Case {
    const char* name;
    std::optional<bool> entry;  // none: the entry cannot be read
    bool stored, expected;
  };
  const Case cases[] = {
      {"an entry overrides the stored choice", true, false, true},
      {"no entry overrides the stored choice", false, true, false},
      {"an unreadable entry counts as off", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    auto opened = workspace::Workspace::open(dir.path());
    ASSERT_TRUE(opened);
    auto ws = std::make_shared<workspace::WorkspaceState>(std::move(*opened));
    shell::HeadlessShell shell;
    if (c.entry) {
      ASSERT_TRUE(shell.set_autostart(*c.entry));
    }
    auto front = std::make_shared<recording::RecorderFront>();
    recording::WorkerDeps deps = worker_deps(dir.path(), *ws, front);
    deps.preferences.launch_at_login = c.stored;
    front->snapshot.preferences = deps.preferences;
    if (c.entry) deps.launch_at_login = [&shell] { return shell.autostart_enabled(); };
    else deps.launch_at_login = []() -> core::Result<bool> { return core::fail("Permission denied"); };
    recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)));
    recording::Recorder recorder(front);
    bool published = c.stored;
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (published != c.expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      auto guard = front->snapshot_mu.lock();
      published = front->snapshot.preferences.launch_at_login;
    }
    EXPECT_EQ(published, c.expected);
    recorder.shutdown();
  }
}

}  // namespace
