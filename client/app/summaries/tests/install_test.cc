// The store plugged into a real workspace: its tables at open, summaries on every memo read and
// in memo lists, and a memo's documents removed by the purge.
#include <gtest/gtest.h>

#include "summaries/install.h"
#include "summaries/summary_store.h"
#include "testing/temp_dir.h"
#include "trash/purge_services.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace summaries {
namespace {

using core::json::Value;

// Swaps the process-wide hooks for the duration of one test. The members keep the earlier sets
// alive, so the destructor can put them back and other tests in the same binary are not affected.
class Installed : public ::testing::Test {
 protected:
  Installed()
      : steps_(workspace::open_steps()), hooks_(workspace_database::neighbour_hooks()),
        purge_(trash::purge_services()) {
    // Must come after the initializers above, which capture the earlier sets; captured later, they
    // would hold the installed ones and nothing would be restored.
    install_services();
  }
  ~Installed() override {
    workspace::set_open_steps(*steps_);
    workspace_database::set_neighbour_hooks(*hooks_);
    trash::set_purge_services(*purge_);
    // The load hooks are cleared, not restored, so later tests start with empty ones.
    set_load_hooks({});
  }
  vtest::TempDir dir_;
  std::shared_ptr<const workspace::OpenSteps> steps_;
  std::shared_ptr<const workspace_database::NeighbourHooks> hooks_;
  std::shared_ptr<const trash::PurgeServices> purge_;
};

TEST_F(Installed, AnOpenedWorkspaceAttachesSummariesAndThePurgeRemovesThem) {
  auto ws = workspace::Workspace::open(dir_.path());
  ASSERT_TRUE(ws) << ws.error().message();
  // The guard is held to the end of the test, as the store's writers require the workspace writer.
  auto guard = workspace_database::lock_writer_checked(ws->writer());
  ASSERT_TRUE(guard);
  storage::Connection& conn = guard->connection();
  for (const char* id : {"a", "b"}) {
    Value m{{"id", id}, {"title", "Sync"}, {"revision", 1}, {"segments", Value::array()}};
    ASSERT_TRUE(storage::save_memo(conn, m));
    // Gives memo a the document a1 and memo b the document b1, each selected on storing.
    ASSERT_TRUE(store_generated_summary(conn, m, Value{{"id", std::string(id) + "1"}, {"title", "T"}, {"markdown", "M"}}));
  }
  // A damaged row of one memo leaves the list readable.
  ASSERT_TRUE(conn.exec("INSERT INTO summary_documents(id,memo_id,payload) VALUES('x','a','{')"));

  auto one = workspace_database::load_record(conn, "memo", "a");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["selected_summary_id"], "a1");
  // Memo a has two rows by now, a1 and the damaged x, but just a1 can be read.
  EXPECT_EQ((*one)["summaries"].size(), 1u);
  auto listed = workspace_database::list_records(conn, "memo");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  for (const Value& m : *listed) EXPECT_EQ(m["summaries"].size(), 1u) << m["id"];

  auto purge = trash::purge_services();
  ASSERT_TRUE(purge->delete_summaries);
  ASSERT_TRUE(purge->delete_summaries(conn, "a"));
  // Counts rows directly, because a load would hide the damaged row; both a1 and x must be gone.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM summary_documents WHERE memo_id='a'"), 0);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM summary_documents WHERE memo_id='b'"), 1);
}

}  // namespace
}  // namespace summaries
