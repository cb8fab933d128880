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
#include "testing/xvfb.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = core::json::Value;

TEST(FrontendRecordingList, ShowsTheMemosCreatedInTheWorkspace) {
  auto* x = vtest::XServer::shared();
  if (x == nullptr) GTEST_SKIP() << "Xvfb is not available";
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
  options.env = vtest::display_child_env(x->display());
  options.env.push_back("HOME=" + out.path().string());
  options.env.push_back("XDG_DATA_HOME=" + (out.path() / "share").string());
  options.env.push_back("XDG_RUNTIME_DIR=" + out.path().string());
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
