// The front end's recording list, in a real GtkShell under a private Xvfb, shows the memos of the
// workspace it was started on: page -> command table -> voice_api router -> workspace database.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = core::json::Value;

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// One private X server for the test program, on a free display number.
struct XServer {
  int display = 0;
  core::process::Child child;
};

std::optional<XServer> start_xvfb() {
  if (!fs::exists(kXvfb)) return std::nullopt;
  for (int n = 190; n < 290; ++n) {
    const auto socket = fs::path("/tmp/.X11-unix") / ("X" + std::to_string(n));
    const auto lock = fs::path("/tmp") / (".X" + std::to_string(n) + "-lock");
    if (fs::exists(socket) || fs::exists(lock)) continue;
    core::process::SpawnOptions o;
    o.program = kXvfb;
    o.args = {":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    o.stdout_mode = core::process::Stdio::Null;
    o.stderr_mode = core::process::Stdio::Null;
    o.new_process_group = true;
    auto child = core::process::Child::spawn(o);
    if (!child) return std::nullopt;
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) {
      if (auto done = child->wait(0ms); done && *done) break;
      std::this_thread::sleep_for(20ms);
    }
    if (fs::exists(socket) && !child->status()) return XServer{n, std::move(*child)};
  }
  return std::nullopt;
}

TEST(FrontendRecordingList, ShowsTheMemosCreatedInTheWorkspace) {
  auto x = start_xvfb();
  if (!x) GTEST_SKIP() << "Xvfb is not available";
  vtest::TempDir data, out;
  {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
             {"m1", "Budget review"}, {"m2", "Hiring sync"}, {"m3", "Launch retro"}})
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo",
                                                  Json{{"id", id},
                                                       {"title", title},
                                                       {"status", "ready"},
                                                       {"duration", 125.0},
                                                       {"created_at", "2024-05-01T10:00:00+00:00"},
                                                       {"segments", Json::array()}}));
  }
  vtest::RunOptions options;
  options.env = {"PATH=/usr/bin:/bin",
                 "DISPLAY=:" + std::to_string(x->display),
                 "HOME=" + out.path().string(),
                 "XDG_DATA_HOME=" + (out.path() / "share").string(),
                 "XDG_RUNTIME_DIR=" + out.path().string(),
                 "LIBGL_ALWAYS_SOFTWARE=1",
                 "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                 "NO_AT_BRIDGE=1",
                 "GTK_A11Y=none",
                 "GDK_BACKEND=x11",
                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  if (::getuid() == 0) options.env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  options.timeout = 90s;
  auto run = vtest::run(vtest::test_binary_path("workspace_frontend_probe"),
                        {data.path().string(), out.path().string()}, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code.value_or(-1), 0) << run->err;
  auto report = core::fs::read_file(out.path() / "report.json");
  ASSERT_TRUE(report) << run->err;
  const Json shown = *core::json::parse(*report);
  EXPECT_EQ(shown["state"], "ok") << shown.dump();
  EXPECT_EQ(shown["text"], "3 recording(s)");
  EXPECT_EQ(shown["titles"], Json::array({"Launch retro", "Hiring sync", "Budget review"}));
}

}  // namespace
