// The MCP page through the router: status, the refused switch-on, switch-off, revocation, paging
// and clearing of the activity history, and the audit gate's error on the status.
#include <fstream>

#include <gtest/gtest.h>

#include "app_runtime/service_state.h"
#include "app_setup/mcp_settings_install.h"
#include "service_fixture.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using Json = core::json::Value;

// Connections are inserted straight into the table, because the router refuses to create one while
// MCP is off. Everything else goes through `request`, as the page would do it.
class McpSettings : public wstest::ServiceFixture {
 protected:
  // `ids` is stored as raw text, so a test can plant a value that is not JSON. The arguments are
  // spliced into the SQL as they stand and must not contain a single quote.
  void add_connection(const std::string& id, const std::string& created, const std::string& ids = "[\"w1\"]") {
    exec("INSERT INTO mcp_connections(id,name,client,token_hash,workspace_ids,created_at,last_used_at) VALUES('" +
         id + "','Name " + id + "','client','hash-" + id + "','" + ids + "','" + created + "',NULL)");
  }
  // Counts the events on the first page only, so it is exact for up to 50 of them. A failed query
  // gives -1, which no test can mistake for an empty history.
  int64_t audit_count() {
    auto page = request("POST", "mcp/audit/query", Json::object());
    return page ? static_cast<int64_t>((*page)["events"].size()) : -1;
  }
};

TEST_F(McpSettings, StatusOfAFreshWorkspace) {
  auto s = request("GET", "mcp");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)["enabled"], false);
  EXPECT_EQ((*s)["connections"], Json::array());
  EXPECT_EQ((*s)["audit_error"], nullptr);
  EXPECT_EQ((*s)["service_error"], nullptr);
  // The bridge program is built beside the program and its test executables.
  EXPECT_EQ((*s)["helper_available"], true);
  ASSERT_EQ((*s)["tools"].size(), 5u);
  EXPECT_EQ((*s)["tools"][0]["name"], "vesperlyn_get_status");
}

TEST_F(McpSettings, ConnectionsNewestFirstWithUnreadableIdsAsEmpty) {
  // The older connection goes in first, so the expected order cannot come from insertion order.
  add_connection("old", "2024-01-01T00:00:00+00:00");
  add_connection("new", "2024-06-01T00:00:00+00:00", "not json");
  auto s = request("GET", "mcp");
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)["connections"].size(), 2u);
  EXPECT_EQ((*s)["connections"][0]["id"], "new");
  // An unreadable id list empties only its own member: the connection is still listed and its
  // neighbour keeps its ids.
  EXPECT_EQ((*s)["connections"][0]["workspace_ids"], Json::array());
  EXPECT_EQ((*s)["connections"][1]["workspace_ids"], Json::array({"w1"}));
  EXPECT_EQ((*s)["connections"][1]["last_used_at"], nullptr);
}

// Only the boolean false is accepted. The boolean true gets a message of its own, while the string
// "false" and a missing member are both invalid settings.
TEST_F(McpSettings, SwitchingOnIsAlwaysRefusedAndOffIsSavedAndAudited) {
  struct Case {
    Json body;
    const char* message;
  } refused[] = {{Json{{"enabled", true}}, "MCP is disabled in this version of Vesperlyn."},
                 {Json{{"enabled", "false"}}, "Invalid MCP setting"},
                 {Json::object(), "Invalid MCP setting"}};
  for (const Case& c : refused) {
    auto a = request("PUT", "mcp", c.body);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, c.message);
  }
  // None of the three refusals leaves an event, so the count of 1 further down belongs to the
  // switch-off alone.
  EXPECT_EQ(audit_count(), 0);
  auto off = request("PUT", "mcp", Json{{"enabled", false}});
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(*off, (Json{{"enabled", false}}));
  EXPECT_EQ(audit_count(), 1);
  // Reads the record through the writer's connection, to show that the setting reached the
  // database and not just the reply.
  auto guard = workspace_database::lock_writer_checked(ws_->writer());
  auto rec = workspace_database::load_record(guard->connection(), "mcp_settings", "mcp");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (Json{{"id", "mcp"}, {"enabled", false}}));
}

TEST_F(McpSettings, RevokeDeletesAndAuditsAKnownConnectionOnly) {
  add_connection("c1", "2024-01-01T00:00:00+00:00");
  // Revoking an id that is not there answers ok, so repeating a revocation does no harm, but it
  // writes no event.
  auto unknown = request("DELETE", "mcp/connections/unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (Json{{"ok", true}}));
  EXPECT_EQ(audit_count(), 0);
  ASSERT_TRUE(request("DELETE", "mcp/connections/c1"));
  EXPECT_EQ((*request("GET", "mcp"))["connections"], Json::array());
  auto page = request("POST", "mcp/audit/query", Json::object());
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["events"].size(), 1u);
  EXPECT_EQ((*page)["events"][0]["event"], "connection_revoked");
  // The event carries the connection's id itself, so the history can still name it after its row
  // is gone.
  EXPECT_EQ((*page)["events"][0]["connection"]["id"], "c1");
}

TEST_F(McpSettings, UnsupportedActionsAndTheClearingConfirmation) {
  EXPECT_EQ(request("GET", "mcp/connections").error().message, "Unsupported MCP settings action");
  // Creating a connection is a known action that is refused because MCP is off, hence a different
  // text from the unsupported GET above.
  EXPECT_EQ(request("POST", "mcp/connections").error().message, "Enable MCP first");
  // The confirmation must be the boolean true; the string "true" does not count.
  EXPECT_EQ(request("DELETE", "mcp/audit", Json{{"confirm", "true"}}).error().message,
            "Confirm before clearing completed activity");
  // Each accepted switch-off is audited, even when nothing changes, so these two leave events for
  // the clearing to work on.
  ASSERT_TRUE(request("PUT", "mcp", Json{{"enabled", false}}));
  ASSERT_TRUE(request("PUT", "mcp", Json{{"enabled", false}}));
  auto cleared = request("DELETE", "mcp/audit", Json{{"confirm", true}});
  ASSERT_TRUE(cleared) << cleared.error().message;
}

TEST_F(McpSettings, PagingOverManyEvents) {
  // The 120 switch-offs leave 120 events, which pages of 50 split into 50, 50 and 20.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(request("PUT", "mcp", Json{{"enabled", false}}));
  std::vector<size_t> sizes;
  // Starts as null, which asks for the newest page. After that it holds the cursor the last answer
  // gave, and a null cursor ends the walk.
  Json before;
  for (;;) {
    auto page = request("POST", "mcp/audit/query", Json{{"before", before}});
    ASSERT_TRUE(page) << page.error().message;
    sizes.push_back((*page)["events"].size());
    before = (*page)["next_before"];
    if (before.is_null()) break;
    // Three pages are expected; a cursor that never turned null would fail here at the fifth page
    // instead of looping forever.
    ASSERT_LT(sizes.size(), 5u);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  // Null means the first page, but 0 is no valid cursor and is refused.
  EXPECT_EQ(request("POST", "mcp/audit/query", Json{{"before", 0}}).error().message, "Invalid activity page");
}

TEST_F(McpSettings, AFailedAuditShowsOnTheStatusAndDoesNotUndoTheSwitch) {
  // Registers the shared MCP state before the audit fails, so that it is in place when the status
  // and the tool error are read.
  app_.state.manage(std::make_shared<app::McpAccess>());
  // Without its table the audit write fails, while the setting itself can still be saved, so the
  // PUT below succeeds.
  exec("DROP TABLE mcp_audit");
  ASSERT_TRUE(request("PUT", "mcp", Json{{"enabled", false}}));
  auto s = request("GET", "mcp");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["audit_error"], mcp_access::kAuditErrorText);
  // The same failure reaches the tools as a machine-readable code, apart from the text shown on
  // the page.
  auto tool_error = mcp_access::audit_unavailable(app_);
  EXPECT_EQ(tool_error["code"], "AUDIT_UNAVAILABLE");
}

TEST(McpHelper, FoundOnlyAsARegularFileBesideTheExecutable) {
  vtest::TempDir dir;
  // The executable is never created: only its directory matters to the search.
  const auto exe = dir.path() / "vesperlyn_app";
  EXPECT_EQ(mcp_access::locate_mcp_helper(exe).error().message,
            "The MCP helper is missing. Install a complete Vesperlyn desktop build.");
  // A directory of the right name must not pass for the helper, so a check for mere existence
  // would not be enough.
  std::filesystem::create_directory(dir.path() / "vesperlyn-mcp");
  EXPECT_FALSE(mcp_access::locate_mcp_helper(exe));
  std::filesystem::remove(dir.path() / "vesperlyn-mcp");
  { std::ofstream(dir.path() / "vesperlyn-mcp") << "#!/bin/sh\n"; }
  EXPECT_EQ(*mcp_access::locate_mcp_helper(exe), dir.path() / "vesperlyn-mcp");
}

// An argument passed as nullopt leaves its field out of the event altogether. Of the pair, the
// first number is the one journalled as `bytes`.
TEST_F(McpSettings, ConfigurationCopyJournal) {
  mcp_access::record_configuration_copy("native", "copied", std::nullopt, std::pair<uint64_t, uint64_t>{120, 3});
  mcp_access::record_configuration_copy("native", "failed", "text_invalid", std::nullopt);
  auto events = journal_->events_named("configuration_copy");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields["bytes"], 120);
  EXPECT_FALSE(events[0].fields.contains("reason_code"));
  EXPECT_EQ(events[1].fields["reason_code"], "text_invalid");
  EXPECT_FALSE(events[1].fields.contains("bytes"));
}

}  // namespace
