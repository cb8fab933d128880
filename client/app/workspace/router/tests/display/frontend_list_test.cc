// The front end's recording list, in a real GtkShell under a private Xvfb, shows the memos of the
// workspace it was started on: page -> command table -> voice_api router -> workspace database.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "testing/display_test.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

// The three memos every case stores, by id and title.
const std::vector<std::pair<std::string, std::string>> kMemos = {
    {"m1", "Budget review"}, {"m2", "Hiring sync"}, {"m3", "Launch retro"}};

class FrontendRecordingList : public vtest::DisplayTest {
 protected:
  // Stores the three ready memos, each with the members of `extra`, then runs `then_sql` if any.
  static void store_memos(const vtest::TempDir& data, const Json& extra, const std::string& then_sql = {}) {
    auto ws = workspace::Workspace::open(data.path());
    ASSERT_TRUE(ws) << ws.error().message();
    auto guard = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(guard);
    for (const auto& [id, title] : kMemos) {
      Json memo{{"id", id}, {"title", title}, {"status", "ready"}};
      memo.update(extra);
      ASSERT_TRUE(workspace_database::save_record(guard->connection(), "memo", memo));
    }
    if (!then_sql.empty()) {
      ASSERT_TRUE(guard->connection().exec(then_sql));
    }
  }

  // Runs the page on the workspace in `data`, with its own settings folder in the output.
  core::Result<vtest::ProbeRun> show_list(const vtest::TempDir& data) {
    vtest::ProbeOptions options;
    options.env = {"XDG_DATA_HOME=" + out_.file("share").string()};
    return run_probe("workspace_frontend_probe", {data.path().string(), out_.path().string()}, options);
  }
};

TEST_F(FrontendRecordingList, ShowsTheMemosCreatedInTheWorkspace) {
  vtest::TempDir data;
  ASSERT_NO_FATAL_FAILURE(store_memos(data, Json{{"duration", 125.0},
                                                 {"created_at", "2024-05-01T10:00:00+00:00"},
                                                 {"segments", Json::array()}}));
  auto probe = show_list(data);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& shown = probe->report;
  EXPECT_EQ(shown["state"], "ok") << shown.dump();
  EXPECT_EQ(shown["text"], "3 recordings");
  EXPECT_EQ(shown["titles"], Json::array({"Launch retro", "Hiring sync", "Budget review"}));
  EXPECT_EQ(shown["damaged"], Json::array());
}

// A memo whose stored meta part no longer reads keeps its place in the list with a calm entry of
// its own; the page still lists the others.
TEST_F(FrontendRecordingList, ShowsAnUnreadableMemoAsADamagedEntryBesideTheOthers) {
  vtest::TempDir data;
  // Nesting past the reader's depth limit: SQLite stores it, our reader refuses it.
  ASSERT_NO_FATAL_FAILURE(store_memos(data, Json::object(),
                                      "UPDATE memo_meta SET meta_json = '{\"id\":\"m2\",\"x\":" +
                                          std::string(200, '[') + std::string(200, ']') + "}' WHERE id = 'm2'"));
  auto probe = show_list(data);
  ASSERT_TRUE(probe) << probe.error().message;
  const Json& shown = probe->report;
  EXPECT_EQ(shown["state"], "ok") << shown.dump();
  EXPECT_EQ(shown["text"], "3 recordings");
  EXPECT_EQ(shown["titles"], Json::array({"Launch retro", "Damaged recording", "Budget review"}));
  EXPECT_EQ(shown["damaged"],
            Json::array({{{"id", "m2"}, {"title", "Damaged recording"}, {"meta", "Its details cannot be read"}}}));
}

}  // namespace
