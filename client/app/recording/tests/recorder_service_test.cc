// The recorder as the program runs it: the worker on its own thread behind the command queue, the
// front end's commands through Recorder::send_command, real time and the deterministic capture
// library.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app_setup/recorder_service.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/wav_reader.h"
#include "recorder_fixture_support.h"
#include "recording/memo_save.h"
#include "recording/recording_helpers.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_state.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// The worker's dependencies on the workspace in `dir`, with a device query that always answers.
recording::WorkerDeps service_deps(const fs::path& dir, workspace::WorkspaceState& ws,
                                   std::shared_ptr<recording::RecorderFront> front) {
  recording::WorkerDeps deps;
  deps.workspace = &ws.database();
  deps.workspace_dir = dir;
  deps.recording_dir = dir / "recording";
  fs::create_directories(deps.recording_dir);
  deps.front = std::move(front);
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Value> {
    return rectest::device_snapshot();
  };
  return deps;
}

TEST(RecorderService, StartAndStopThroughTheCommandQueueCommitAMemoOfTheRecordedLength) {
  rectest::FakeCapture fake;
  ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake));
  fake.reset();
  fake.add_input("mic", "Microphone", 1, 48000, true);
  fake.add_output("speakers", "Speakers", 1, 48000, true);
  recording::set_save_services({});
  vtest::TempDir dir;
  auto opened = workspace::Workspace::open(dir.path());
  ASSERT_TRUE(opened);
  auto ws = std::make_shared<workspace::WorkspaceState>(std::move(*opened));
  auto front = std::make_shared<recording::RecorderFront>();
  std::vector<std::string> events;
  std::mutex events_mu;
  {
    recording::WorkerDeps deps = service_deps(dir.path(), *ws, front);
    deps.emit = [&](std::string_view event, const Value&) {
      std::lock_guard lock(events_mu);
      events.emplace_back(event);
    };
    recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)));
    recording::Recorder recorder(front);

    core::Result<Value> started = core::fail("not tried");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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
    recording::WorkerDeps deps = service_deps(dir.path(), *ws, front);
    recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)));
    recording::Recorder recorder(front);
    recorder.shutdown();  // answered by the worker, which then ends
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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
    recording::WorkerDeps deps = service_deps(dir.path(), *ws, front);
    deps.preferences.launch_at_login = c.stored;
    front->snapshot.preferences = deps.preferences;
    if (c.entry) deps.launch_at_login = [&shell] { return shell.autostart_enabled(); };
    else deps.launch_at_login = []() -> core::Result<bool> { return core::fail("Permission denied"); };
    recording::RecorderHost host(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)));
    recording::Recorder recorder(front);
    bool published = c.stored;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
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
