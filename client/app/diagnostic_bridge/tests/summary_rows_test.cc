/*
 * Runs summary_payload_rows over an SQLite table that mixes usable and unusable payloads, and
 * checks which rows come back and in what order.
 */
#include "diagnostic_bridge/summary_rows.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace diagnostic_bridge {
namespace {

TEST(SummaryPayloadRows, SkipsNullUnreadableAndInvalidRows) {
  vtest::TempDir dir;
  {
    auto conn = storage::Connection::open(dir.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    // Rows 2 (NULL), 3 (a blob, not text) and 4 (broken JSON) are left out; 1, 6 and 7 remain, so
    // valid JSON need not be an object.
    ASSERT_TRUE(conn->exec(R"(CREATE TABLE summary_documents(seq INTEGER, payload);
        INSERT INTO summary_documents VALUES
          (1, '{"id":"a"}'), (2, NULL), (3, X'7B7D'), (4, '{broken'),
          (6, '[1]'), (7, '{"id":"z"}'))"));
    auto stmt = conn->prepare("SELECT payload FROM summary_documents ORDER BY seq");
    ASSERT_TRUE(stmt);
    auto rows = summary_payload_rows(*stmt);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(core::json::write_compact(rows[0]), R"({"id":"a"})");
    EXPECT_EQ(core::json::write_compact(rows[1]), "[1]");
    EXPECT_EQ(core::json::write_compact(rows[2]), R"({"id":"z"})");
  }
}

}  // namespace
}  // namespace diagnostic_bridge
