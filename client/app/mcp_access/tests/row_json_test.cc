/*
 * Checks the JSON forms of connection and audit rows against a SQLite file in a temporary folder.
 * The fixture creates the tables and each test inserts its own rows. Most results are compared as
 * compact text, which shows replaced values and nulls exactly as a reader would get them. The
 * connection columns accept NULL, so a test can store a name that cannot be read.
 */
#include "mcp_access/row_json.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace mcp_access {
namespace {

using core::json::Value;

class McpRowJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_.exec(
        "CREATE TABLE mcp_connections(id TEXT PRIMARY KEY, name TEXT, client TEXT, workspace_ids TEXT,"
        " created_at TEXT, last_used_at TEXT);"
        "CREATE TABLE mcp_audit(id INTEGER PRIMARY KEY, created_ms INTEGER, payload TEXT NOT NULL);"));
  }
  void TearDown() override { conn_.close(); }

  // ASSERT_TRUE leaves only this helper when the SQL fails; the calling test carries on.
  void exec(std::string_view sql) { ASSERT_TRUE(conn_.exec(sql)) << sql; }

  // Sorted by created_ms, so rows come back in the order a test numbered them and not by id, which
  // would put -3 first.
  std::vector<Value> audit_rows() {
    auto stmt = conn_.prepare("SELECT id, payload FROM mcp_audit ORDER BY created_ms");
    EXPECT_TRUE(stmt);
    std::vector<Value> rows;
    while (stmt->step().value()) rows.push_back(audit_row_json(*stmt).value());
    return rows;
  }

  // Declared before conn_ and so destroyed after it: the folder outlives the connection to the
  // file in it.
  vtest::TempDir dir_;
  storage::Connection conn_;
};

TEST_F(McpRowJsonTest, ListsConnectionsNewestFirst) {
  exec(R"(INSERT INTO mcp_connections VALUES
          ('c1','Desk','claude','["w1","w2"]','2024-01-01T00:00:00+00:00','2024-02-01T00:00:00+00:00'),
          ('c2','Laptop','other','not json','2024-03-01T00:00:00+00:00',NULL))");
  auto rows = connection_rows_json(conn_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(core::json::write_compact((*rows)[0]),
            R"({"client":"other","created_at":"2024-03-01T00:00:00+00:00","id":"c2","last_used_at":null,)"
            R"("name":"Laptop","workspace_ids":[]})");
  EXPECT_EQ(core::json::write_compact((*rows)[1]),
            R"({"client":"claude","created_at":"2024-01-01T00:00:00+00:00","id":"c1",)"
            R"("last_used_at":"2024-02-01T00:00:00+00:00","name":"Desk","workspace_ids":["w1","w2"]})");
}

// c2 is newer and is read first, so its NULL name ends the listing before c1 is reached, and no
// partial list comes back.
TEST_F(McpRowJsonTest, UnreadableColumnEndsTheListingWithItsError) {
  exec(R"(INSERT INTO mcp_connections VALUES
          ('c1','Desk','claude','[]','2024-01-01T00:00:00+00:00',NULL),
          ('c2',NULL,'claude','[]','2024-03-01T00:00:00+00:00',NULL))");
  auto rows = connection_rows_json(conn_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "Invalid column type Null at index: 1, name: name");
}

// The payloads are an object with its own id, an object under a negative row id, text that is not
// JSON, and a JSON array. In the first, the row's 5 replaces "spoofed".
TEST_F(McpRowJsonTest, AuditRowCarriesTheRowIdOverThePayload) {
  exec(R"(INSERT INTO mcp_audit VALUES
          (5, 1, '{"id":"spoofed","outcome":"ok","tool":"list"}'),
          (-3, 2, '{"outcome":"error"}'),
          (6, 3, 'not json'),
          (7, 4, '[1,2]'))");
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(core::json::write_compact(rows[0]), R"({"id":5,"outcome":"ok","tool":"list"})");
  // Compact text looks the same for signed and unsigned numbers, so the stored type is checked
  // separately.
  EXPECT_TRUE(rows[0]["id"].is_number_unsigned());
  EXPECT_EQ(core::json::write_compact(rows[1]), R"({"id":-3,"outcome":"error"})");
  EXPECT_TRUE(rows[1]["id"].is_number_integer() && !rows[1]["id"].is_number_unsigned());
  EXPECT_EQ(core::json::write_compact(rows[2]), R"({"id":6})");
  EXPECT_EQ(core::json::write_compact(rows[3]), R"({"id":7})");
}

// The columns have no types here, since an INTEGER PRIMARY KEY would refuse the text 'x'.
TEST_F(McpRowJsonTest, AuditRowWithATextIdFails) {
  exec(R"(CREATE TABLE loose(id, payload); INSERT INTO loose VALUES ('x', '{}'))");
  auto stmt = conn_.prepare("SELECT id, payload FROM loose");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  auto row = audit_row_json(*stmt);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message, "Invalid column type Text at index: 0, name: id");
}

}  // namespace
}  // namespace mcp_access
