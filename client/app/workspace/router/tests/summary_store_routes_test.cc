// The summary routes over the real summary store: read, edit under the revision check, select.
#include "service_fixture.h"

#include "summaries/summary_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/writer.h"

namespace wstest {
namespace {

// Sets up memo "m" with summaries "s1" and "s2", and memo "other" with "o1", so the routes can be
// asked for a summary that exists but belongs to another memo.
class SummaryStoreRoutes : public ServiceFixture {
 protected:
  SummaryStoreRoutes() {
    saved_hooks_ = workspace_database::neighbour_hooks();
    // Only the loader is swapped in this copy; the destructor puts the saved hooks back for later
    // tests.
    workspace_database::NeighbourHooks hooks = *saved_hooks_;
    hooks.load_summary_state = [](storage::Connection& c, Json& m) { return summaries::load_summary_state(c, m); };
    workspace_database::set_neighbour_hooks(std::move(hooks));
    write_memo(memo("m", {{"revision", 2}}));
    write_memo(memo("other"));
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    // The order matters: "s2" is stored last for "m", and the first test expects it to be the
    // selected one.
    for (auto [memo_id, id] : {std::pair{"m", "s1"}, std::pair{"m", "s2"}, std::pair{"other", "o1"}}) {
      Json m = memo(memo_id);
      auto st = summaries::store_generated_summary(guard->connection(), m,
                                                   Json{{"id", id}, {"title", "Notes"}, {"markdown", "Text"}});
      EXPECT_TRUE(st) << st.error().message;
    }
  }
  ~SummaryStoreRoutes() override { workspace_database::set_neighbour_hooks(*saved_hooks_); }
  std::shared_ptr<const workspace_database::NeighbourHooks> saved_hooks_;
};

TEST_F(SummaryStoreRoutes, ReadEditAndSelectGoThroughTheStore) {
  auto listed = request("GET", "memos/m/summaries");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["summaries"].size(), 2u);
  EXPECT_EQ((*listed)["selected_summary_id"], "s2");

  auto one = request("GET", "memos/m/summaries/s1");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["id"], "s1");
  // "o1" is in the store, so this refusal shows that the lookup is bound to the memo in the path.
  EXPECT_EQ(request("GET", "memos/m/summaries/o1").error().message, "Summary not found");

  // The check uses the summary's own revision, 1 after storing, and not the memo's 2. The edit
  // trims the title and moves the summary to 2, so the second edit, still expecting 1, is refused.
  auto edited = request("PATCH", "memos/m/summaries/s1", Json{{"expected_revision", 1}, {"title", " Renamed "}});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ((*edited)["summaries"][0]["title"], "Renamed");
  EXPECT_EQ((*edited)["summaries"][0]["revision"], 2);
  EXPECT_EQ(request("PATCH", "memos/m/summaries/s1", Json{{"expected_revision", 1}, {"title", "Again"}}).error().message,
            "This summary changed. Reopen it before saving your edits.");
  EXPECT_EQ(load_memo("m")["summaries"][0]["title"], "Renamed");

  auto selected = request("PUT", "memos/m/summary-selection", Json{{"summary_id", "s1"}});
  ASSERT_TRUE(selected) << selected.error().message;
  EXPECT_EQ((*selected)["selected_summary_id"], "s1");
  EXPECT_EQ(request("PUT", "memos/m/summary-selection", Json{{"summary_id", "o1"}}).error().message,
            "Summary not found");
  // The refused selection of "o1" must leave "s1" in place.
  EXPECT_EQ(load_memo("m")["selected_summary_id"], "s1");
}

}  // namespace
}  // namespace wstest
