// One MCP connection row as the audit log's object.
#include <gtest/gtest.h>

#include "mcp_access/connection_object.h"
#include "testing/json.h"

namespace {

// Runs the production query on an in-memory table with one row per case: c1 holds text that is not
// JSON, c2 holds JSON that is not an array, and c3 has a NULL name.
class ConnectionObject : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = *storage::Connection::open(":memory:");
    ASSERT_TRUE(conn_.exec(
        "CREATE TABLE mcp_connections (id TEXT PRIMARY KEY, name TEXT, client TEXT, token_hash TEXT, "
        "workspace_ids TEXT, created_at TEXT, last_used_at TEXT);"
        "INSERT INTO mcp_connections VALUES ('c1','Desk','cli','h1','not json','t',NULL);"
        "INSERT INTO mcp_connections VALUES ('c2','Desk','cli','h2','{\"all\":true}','t',NULL);"
        "INSERT INTO mcp_connections VALUES ('c3',NULL,'cli','h3','[]','t',NULL);"));
  }
  core::Result<core::json::Value> read(std::string_view id) {
    auto stmt = conn_.prepare(mcp_audit::kConnectionObjectSql);
    return mcp_audit::connection_object_from_row(*stmt, id);
  }
  storage::Connection conn_;
};

// Valid JSON passes through whatever its shape, so c2 keeps its object; the empty array replaces
// unparsable text only.
TEST_F(ConnectionObject, WorkspaceIdsAreParsedOrAnEmptyArray) {
  EXPECT_EQ(*read("c1"), vtest::json(R"({"id":"c1","name":"Desk","client":"cli","workspace_ids":[]})"));
  EXPECT_EQ(*read("c2"), vtest::json(R"({"id":"c2","name":"Desk","client":"cli","workspace_ids":{"all":true}})"));
}

// The messages are compared word for word because find_connection recognises an absent connection
// by the text "Query returned no rows".
TEST_F(ConnectionObject, BindingErrorsComeBackAsTheyAre) {
  EXPECT_EQ(read("none").error().message, "Query returned no rows");
  EXPECT_EQ(read("c3").error().message, "Invalid column type Null at index: 1, name: name");
  // The parameter count is checked before the bind, so this statement fails although ?1 could have
  // been bound.
  auto two = conn_.prepare("SELECT id,name,client,workspace_ids FROM mcp_connections WHERE id=?1 AND name=?2");
  EXPECT_EQ(mcp_audit::connection_object_from_row(*two, "c1").error().message,
            "Wrong number of parameters passed to query. Got 1, needed 2");
}

}  // namespace
