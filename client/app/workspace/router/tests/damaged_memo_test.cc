// A memo whose stored meta part no longer reads, seen through the voice_api routes: the list of
// recordings shows it as damaged beside the others, its detail answers the reader's error.
#include "service_fixture.h"

#include "workspace_database/memo_store.h"

namespace wstest {
namespace {

class DamagedMemo : public ServiceFixture {
 protected:
  // JSON that SQLite accepts, so the row can be written, and that our reader refuses.
  void damage(const std::string& id) {
    exec("UPDATE memo_meta SET meta_json = '{\"id\":\"" + id + "\",\"x\":" + std::string(200, '[') +
         std::string(200, ']') + "}' WHERE id = '" + id + "'");
  }
};

TEST_F(DamagedMemo, ListShowsItDamagedAndItsDetailAnswersTheReadersError) {
  write_memo(memo("a", {{"title", "Budget review"}}));
  write_memo(memo("bad", {{"title", "Hiring sync"}}));
  write_memo(memo("c", {{"title", "Launch retro"}}));
  damage("bad");
  const std::string stored = stored_rows("bad");

  for (const char* path : {"memos?view=list", "memos?view=list&include_filtered=1"}) {
    auto list = request("GET", path);
    ASSERT_TRUE(list) << path << ": " << list.error().message;
    const Json& memos = (*list)["memos"];
    ASSERT_EQ(memos.size(), 3u) << path;
    EXPECT_EQ(memos[0]["title"], "Launch retro");
    EXPECT_EQ(memos[1]["id"], "bad");
    EXPECT_EQ(memos[1]["damaged"], true);
    EXPECT_FALSE(memos[1].contains("title"));
    EXPECT_EQ(memos[2]["title"], "Budget review");
  }

  auto expected = storage::parse_stored_json(
      "{\"id\":\"bad\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_FALSE(expected);
  auto detail = request("GET", "memos/bad");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().message, expected.error().message);
  // The other details are untouched, and nothing was written back.
  EXPECT_TRUE(request("GET", "memos/a"));
  EXPECT_EQ(stored_rows("bad"), stored);
  EXPECT_FALSE(journal_->events_named("skipped").empty());
}

}  // namespace
}  // namespace wstest
