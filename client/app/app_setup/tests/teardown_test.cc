// The program's start and an immediate quit, as the entry runs them over a HeadlessShell: setup inside
// the event loop, a quit at once, then the application object torn down while the recorder's worker
// is still recovering the recording a kill interrupted.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_setup/setup.h"
#include "app_setup/startup_flags.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "recording/recording_helpers.h"
#include "recording/session_record.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t stored_memos(const fs::path& data) {
  auto ws = workspace::Workspace::open(data);
  if (!ws) return 0;
  auto writer = workspace_database::lock_writer_checked(ws->writer());
  if (!writer) return 0;
  return workspace_database::list_records(writer->connection(), "memo").value_or(std::vector<core::json::Value>{}).size();
}

// Killed while recording: the session folder holds a WAV whose header was never finished, and
// "active.json" names the session.
void plant_interrupted_recording(const fs::path& data) {
  recording::Session session;
  session.id = core::new_uuid_v4();
  session.title = "Interrupted";
  session.started_at = "2026-01-02T03:04:05+00:00";
  session.microphone = "default";
  const fs::path audio = recording::recording_audio_path(data, session.id);
  fs::create_directories(audio.parent_path());
  std::ofstream out(audio, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  out << "data";
  u32(0);
  out << std::string(96000, '\x01');
  out.close();
  fs::create_directories(data / "recording");
  if (!recording::write_active_session(data / "recording" / "active.json", session)) std::_Exit(6);
}

// Several starts and quits in a child process with a watchdog, so a teardown that hangs is a
// failure within bounds. The recovery still ends before the recorder's host lets go: the
// interrupted recording is a memo at the next start.
TEST(StartAndQuit, TheApplicationIsTornDownWhileTheRecorderStillRecovers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          std::this_thread::sleep_for(60s);
          std::_Exit(3);
        }).detach();
        runtime_journal::ScopedCapture quiet;
        const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
        for (int round = 0; round < 3; ++round) {
          app_setup::clear_database_open_blocked_for_tests();
          vtest::TempDir data;
          vtest::TempDir sockets;
          fs::create_directories(data.path() / "mcp");
          plant_interrupted_recording(data.path());
          shell::HeadlessShell shell;
          app::App app(shell, data.path());
          app::register_built_services(app);
          app_context::install_schemes(app, context);
          app_context::install_context_services(app);
          app_setup::StartupHandoff handoff;
          handoff.data_dir = data.path();
          app_setup::SetupOptions options;
          options.socket_base = sockets.path();
          auto run = shell.run(app_context::initial_window_configs(context), [&]() -> core::Status {
            TRY(app_setup::setup_application(app, std::move(handoff), options));
            shell.quit(0);
            return {};
          });
          if (!run) std::_Exit(4);
          app.tasks.shutdown();
          app.state.clear();
          if (stored_memos(data.path()) != 1) std::_Exit(5);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
