// The MCP activity history on a real workspace database: paging, filters, retention, clearing, and
// the export, which writes a new file owner-only, replaces the file the person chose and never
// follows a link at the target.
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "mcp_audit/mcp_audit.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/writer.h"

namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;
using namespace std::chrono_literals;

// Each test gets its own workspace database in a temporary folder and a hand-set clock, so event
// ages depend on the test and not on real time.
class McpAudit : public ::testing::Test {
 protected:
  // The open steps are shared by the process, so the earlier set is saved before this one is
  // installed. Installing must come before the open, which is when the steps run. A failed open
  // aborts, because GoogleTest's fatal assertions cannot be used in a constructor.
  McpAudit() {
    saved_ = workspace::open_steps();
    mcp_audit::install_open_steps();
    fs::create_directories(data_);
    auto opened = workspace::Workspace::open(data_);
    if (!opened) std::abort();
    ws_ = std::make_unique<workspace::WorkspaceState>(std::move(*opened));
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  }
  // Puts the saved steps back so that later tests in the same process do not inherit this one.
  ~McpAudit() override { workspace::set_open_steps(*saved_); }

  // Holds the writer lock until the callback has returned, as the history's operations require.
  // The export is called outside this helper because it takes the lock itself.
  template <class F>
  auto on_writer(F&& f) {
    auto locked = workspace_database::lock_writer(ws_->writer());
    return f(locked.guard.connection());
  }
  // Events are recorded as successes; another outcome is then patched into the stored JSON of the
  // newest row. The highest id finds that row because the lock is held across both statements.
  void add(int n, const char* outcome = "success") {
    on_writer([&](storage::Connection& c) {
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(mcp_audit::record_event(c, "mcp_disabled", std::nullopt, Json::object(), clock_));
        if (std::string_view(outcome) != "success") {
          EXPECT_TRUE(c.exec("UPDATE mcp_audit SET payload=json_set(payload,'$.outcome','" + std::string(outcome) +
                             "') WHERE id=(SELECT max(id) FROM mcp_audit)"));
        }
      }
      return 0;
    });
  }
  core::Result<Json> page(Json body) {
    return on_writer([&](storage::Connection& c) { return mcp_audit::query(c, body, clock_); });
  }
  // Keeps the order of the page, so the tests can check sorting as well as content.
  static std::vector<int64_t> ids(const Json& p) {
    std::vector<int64_t> out;
    for (const Json& e : p["events"]) out.push_back(e["id"].get<int64_t>());
    return out;
  }

  // Declaration order matters: data_ is built from root_, and ws_ comes last so that the workspace
  // is destroyed before the folder that holds its database.
  vtest::TempDir root_;
  fs::path data_ = root_.path() / "data";
  core::ManualClock clock_;
  std::shared_ptr<const workspace::OpenSteps> saved_;
  std::unique_ptr<workspace::WorkspaceState> ws_;
};

// With 120 events the pages hold ids 120 to 71, 70 to 21 and 20 to 1. The cursor is exclusive:
// next_before is the last id shown, and the next page starts just below it.
TEST_F(McpAudit, PagesGoNewestFirstFiftyAtATime) {
  add(120);
  auto first = page(Json::object());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(ids(*first).front(), 120);
  EXPECT_EQ(ids(*first).back(), 71);
  EXPECT_EQ((*first)["next_before"], 71);
  EXPECT_EQ((*first)["retention_days"], 30);
  EXPECT_EQ((*first)["max_events"], 10000);
  auto second = page(Json{{"before", 71}});
  EXPECT_EQ(ids(*second).front(), 70);
  EXPECT_EQ(ids(*second).back(), 21);
  auto last = page(Json{{"before", 21}});
  EXPECT_EQ(ids(*last).size(), 20u);
  // A null cursor marks the end of the history.
  EXPECT_TRUE((*last)["next_before"].is_null());
  EXPECT_EQ((*first)["events"][0]["actor"], "local_user");
}

TEST_F(McpAudit, RefusesBadPagesAndFiltersAndFiltersByOutcome) {
  add(3);
  add(2, "denied");
  // A cursor must be a positive whole number: zero, a negative, a fraction and a numeric string
  // are each refused with the same text.
  for (Json before : {Json(0), Json(-5), Json(7.5), Json("3")})
    EXPECT_EQ(page(Json{{"before", before}}).error().message, "Invalid activity page") << before;
  EXPECT_EQ(page(Json{{"outcome", "Success"}}).error().message, "Invalid activity filter");
  // An outcome that is not a string is ignored and all five events come back, while an unknown
  // string, even one differing only in case, is an error.
  EXPECT_EQ(ids(*page(Json{{"outcome", 3}})).size(), 5u);
  EXPECT_EQ(ids(*page(Json{{"outcome", "denied"}})), (std::vector<int64_t>{5, 4}));
}

TEST_F(McpAudit, RetentionDropsOldAndSurplusEvents) {
  add(1);
  // One millisecond past the limit makes the first event 2,592,000,001 ms old, so only the second,
  // recorded after the jump, remains.
  clock_.advance(std::chrono::milliseconds(mcp_audit::kRetentionMs) + 1ms);
  add(1);
  EXPECT_EQ(ids(*page(Json::object())), (std::vector<int64_t>{2}));
}

TEST_F(McpAudit, ClearingKeepsPendingEventsAndStartsWithItsOwnEvent) {
  add(12);
  add(1, "pending");
  auto cleared = on_writer([&](storage::Connection& c) { return mcp_audit::clear_completed(c, clock_); });
  ASSERT_TRUE(cleared) << cleared.error().message;
  const Json p = *page(Json::object());
  // Thirteen events went in: the twelve completed ones are removed, the pending one stays, and the
  // clearing adds its own event, which as the newest comes first.
  ASSERT_EQ(p["events"].size(), 2u);
  EXPECT_EQ(p["events"][0]["event"], "history_cleared");
  EXPECT_EQ(p["events"][0]["details"]["removed_events"], 12);
  EXPECT_EQ(p["events"][1]["outcome"], "pending");
  // A pending event is closed when the workspace opens again.
  on_writer([&](storage::Connection& c) { return mcp_audit::ensure_table(c, clock_); });
  EXPECT_EQ((*page(Json::object()))["events"][1]["code"], "APP_RESTARTED");
}

TEST_F(McpAudit, TheExportReplacesTheChosenFileAndNeverFollowsALink) {
  add(2);
  const fs::path out = root_.path() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(mcp_audit::export_history(*ws_, out / "audit.json", clock_));
  auto text = core::json::parse(std::string(std::istreambuf_iterator<char>(std::ifstream(out / "audit.json").rdbuf()), {}));
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["schema_version"], 1);
  EXPECT_EQ((*text)["events"].size(), 2u);
  // The export runs oldest first, the reverse of a page.
  EXPECT_EQ((*text)["events"][0]["id"], 1);
  EXPECT_EQ((*text)["scope"], mcp_audit::kScope);
  EXPECT_EQ(fs::status(out / "audit.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // An existing file is truncated and rewritten, keeping its own permission bits.
  std::ofstream(out / "keep.json") << std::string(100000, 'x');
  // These bits differ from the owner read and write of a new export, so the later check can tell
  // kept permissions from fresh ones.
  fs::permissions(out / "keep.json", fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(mcp_audit::export_history(*ws_, out / "keep.json", clock_));
  auto replaced =
      core::json::parse(std::string(std::istreambuf_iterator<char>(std::ifstream(out / "keep.json").rdbuf()), {}));
  // The old content was 100,000 characters, far longer than two events, so any tail left behind
  // would make this parse fail.
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["events"], (*text)["events"]);
  EXPECT_EQ(fs::status(out / "keep.json").permissions(), fs::perms::owner_all | fs::perms::group_read);
  // A folder at the target cannot be written.
  fs::create_directories(out / "folder.json");
  EXPECT_EQ(mcp_audit::export_history(*ws_, out / "folder.json", clock_).error().message, "Cannot create audit export");
  // A link at the target is refused, not followed.
  fs::create_symlink(out / "victim.json", out / "link.json");
  // The link dangles on purpose: following it would create victim.json, so the absence of that
  // file shows nothing was written through it.
  EXPECT_EQ(mcp_audit::export_history(*ws_, out / "link.json", clock_).error().message,
            "Choose a regular file outside the app data folder");
  EXPECT_FALSE(fs::exists(out / "victim.json"));
  // The workspace's own data folder is refused even for a name that does not exist yet.
  EXPECT_EQ(mcp_audit::export_history(*ws_, data_ / "audit.json", clock_).error().message,
            "Choose a regular file outside the app data folder");
  EXPECT_FALSE(fs::exists(data_ / "audit.json"));
  // A missing parent folder is reported and not created.
  EXPECT_EQ(mcp_audit::export_history(*ws_, out / "none" / "a.json", clock_).error().message, "Choose an existing folder");
}

}  // namespace
