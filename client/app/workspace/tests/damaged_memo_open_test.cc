// Opening a workspace in which one memo's stored meta text has rotted on disk: the open goes on,
// recovery passes over that memo and journals it, the others are recovered and listed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/journal.h"
#include "testing/temp_dir.h"
#include "workspace/memo_reads.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;
using workspace::Workspace;

class DamagedMemoOpen : public ::testing::Test {
 protected:
  Workspace open_ok() {
    auto ws = Workspace::open(dir_.path());
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    if (!ws) std::abort();
    return std::move(*ws);
  }
  void save(Workspace& ws, const Value& memo) {
    auto locked = workspace_database::lock_writer(ws.writer());
    auto st = storage::save_memo(locked.guard.connection(), memo);
    ASSERT_TRUE(st) << st.error().message;
  }
  // Replaces bytes in the database file (and its WAL, if one is left) while no connection is open,
  // as bit rot would: SQLite keeps no checksum of a page's contents.
  void rot(const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    int found = 0;
    for (const char* name : {"voice.sqlite3", "voice.sqlite3-wal"}) {
      const auto path = dir_.path() / name;
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
        ++found;
      }
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    ASSERT_GT(found, 0) << "no stored copy of " << from;
  }

  vtest::TempDir dir_;
};

TEST_F(DamagedMemoOpen, RottedMetaTextStopsNeitherTheOpenNorTheRecoveryOfOthers) {
  {
    Workspace ws = open_ok();
    save(ws, {{"id", "busy"}, {"status", "transcribing"}, {"title", "Budget review"}});
    save(ws, {{"id", "rotten"}, {"status", "transcribing"}, {"title", "Hiring sync"}});
    save(ws, {{"id", "ready"}, {"status", "ready"}, {"title", "Launch retro"}});
  }
  rot(R"("title":"Hiring sync")", R"("title" "Hiring sync")");

  runtime_journal::ScopedCapture journal;
  Workspace ws = open_ok();
  auto locked = workspace_database::lock_writer(ws.writer());
  auto& conn = locked.guard.connection();

  // The busy memo beside it was recovered as usual; the rotten one was left alone.
  auto busy = storage::load_memo(conn, "busy");
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ((**busy)["status"], "cancelled");
  auto skipped = journal.sink().events_named("skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["memo_id"], "rotten");
  EXPECT_EQ(skipped[0].fields["outcome"], "skipped");
  for (const auto& e : journal.sink().events_named("recovery_applied")) EXPECT_NE(e.fields["memo_id"], "rotten");

  auto stored = conn.prepare("SELECT meta_json FROM memo_meta WHERE id = 'rotten'");
  ASSERT_TRUE(stored && *stored->step());
  EXPECT_NE(stored->text(0).find(R"("title" "Hiring sync")"), std::string::npos) << "rewritten: " << stored->text(0);

  auto texts = storage::list_memo_view_texts(conn, false);
  ASSERT_TRUE(texts) << texts.error().message;
  ASSERT_EQ(texts->size(), 3u);
  std::vector<core::json::Value> views;
  for (const auto& text : *texts) views.push_back(core::json::parse(text.text()).value_or(nullptr));
  EXPECT_EQ(views[0]["title"], "Launch retro");
  EXPECT_EQ(views[1]["damaged"], true);
  EXPECT_EQ(views[2]["title"], "Budget review");
}

// The processing overview reads the preferences and the recordings; a row list that cannot be
// read counts as no recordings instead of failing the overview.
TEST_F(DamagedMemoOpen, TheProcessingOverviewCountsAnUnreadableRowListAsEmpty) {
  Workspace ws = open_ok();
  save(ws, Value{{"id", "m1"}, {"title", "t"}});
  auto inputs = workspace::load_resume_inputs(ws.snapshots());
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_EQ(inputs->memos.size(), 1u);
  {
    auto locked = workspace_database::lock_writer(ws.writer());
    ASSERT_TRUE(locked.guard.connection().exec("ALTER TABLE memo_meta RENAME TO memo_meta_away"));
  }
  inputs = workspace::load_resume_inputs(ws.snapshots());
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_TRUE(inputs->memos.empty());
  EXPECT_TRUE(inputs->preferences.is_object());
  auto locked = workspace_database::lock_writer(ws.writer());
  ASSERT_TRUE(locked.guard.connection().exec("ALTER TABLE memo_meta_away RENAME TO memo_meta"));
}

}  // namespace
