/*
 * Tests the C++ wrapper around SQLite: connections, prepared and cached statements, transactions
 * and savepoints. Each test opens its own file in a temporary folder and works on it through the
 * wrapper alone, comparing with SQLite's own constants and message texts where errors matter.
 * Several tests use inner blocks, because leaving scope is what returns a statement to the cache
 * or rolls back uncommitted work.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace storage {
namespace {

class SqliteWrapperTest : public ::testing::Test {
 protected:
  // The order of these three fields matters: members are initialised in order of declaration, and
  // each initialiser below reads the one before it.
  vtest::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::string path_ = (dir_ / "t.sqlite3").string();
};

TEST_F(SqliteWrapperTest, RoundTripsEveryValueType) {
  auto conn = Connection::open(path_);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec("CREATE TABLE t(a, b, c, d, e)"));
  auto ins = conn->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  const uint8_t bytes[] = {0, 1, 2};
  ASSERT_TRUE(ins->bind_null(1));
  ASSERT_TRUE(ins->bind_int64(2, INT64_MIN));
  ASSERT_TRUE(ins->bind_double(3, 1.5));
  // The explicit length of 3 carries the zero byte in the middle. Built from the bare literal, the
  // view would stop after "h".
  ASSERT_TRUE(ins->bind_text(4, std::string_view("h\0i", 3)));
  ASSERT_TRUE(ins->bind_blob(5, bytes));
  // execute gives the number of rows changed, here the one inserted.
  EXPECT_EQ(ins->execute().value(), 1);
  EXPECT_EQ(conn->last_insert_rowid(), 1);

  auto sel = conn->prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value());
  EXPECT_TRUE(sel->is_null(0));
  EXPECT_EQ(sel->column_type(1), ColumnType::Integer);
  EXPECT_EQ(sel->int64(1), INT64_MIN);
  EXPECT_EQ(sel->float64(2), 1.5);
  EXPECT_EQ(sel->text(3), std::string("h\0i", 3));
  EXPECT_EQ(sel->column_type(4), ColumnType::Blob);
  ASSERT_EQ(sel->blob(4).size(), 3u);
  EXPECT_EQ(sel->blob(4)[2], 2);
  // Only one row was inserted, so the second step reports the end with false, which is a value and
  // not an error.
  EXPECT_FALSE(sel->step().value());
}

TEST_F(SqliteWrapperTest, ErrorsCarrySqliteDisplayText) {
  auto conn = Connection::open(path_);
  ASSERT_TRUE(conn);
  auto bad = conn->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  ASSERT_TRUE(conn->exec("CREATE TABLE u(x UNIQUE); INSERT INTO u VALUES (1)"));
  auto dup = conn->exec("INSERT INTO u VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.x");
  // This is the primary result code; the extended code for a UNIQUE failure is a different number.
  EXPECT_EQ(conn->last_error_code(), SQLITE_CONSTRAINT);

  // SQLite creates a missing file but not a missing folder, so opening inside "nope" has to fail.
  auto missing = Connection::open((dir_ / "nope" / "x.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to open database file");
}

TEST_F(SqliteWrapperTest, CachedStatementsAreReusedButNeverShared) {
  auto conn = Connection::open(path_);
  ASSERT_TRUE(conn);
  sqlite3_stmt* first = nullptr;
  {
    auto a = conn->prepare_cached("SELECT ?1");
    ASSERT_TRUE(a);
    first = a->raw();
    // The 7 is there to be noticed later: if it survived the return to the cache, the is_null
    // check on `again` would fail.
    ASSERT_TRUE(a->bind_int64(1, 7));
    // A second request while the first is out gets its own statement.
    auto b = conn->prepare_cached("SELECT ?1");
    ASSERT_TRUE(b);
    EXPECT_NE(b->raw(), first);
  }
  // Both handles of the block above are gone by now, so their statements are back in the cache for
  // this request.
  auto again = conn->prepare_cached("SELECT ?1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->step().value());
  EXPECT_TRUE(again->is_null(0)) << "bindings are cleared when a statement returns to the cache";
  // The connection moves while `again` is still out, and the new object has to go on answering
  // queries.
  Connection moved = std::move(*conn);
  EXPECT_EQ(moved.query_int64("SELECT 42").value(), 42);
}

TEST_F(SqliteWrapperTest, TransactionAndSavepointRollBackUnlessCommitted) {
  auto conn = Connection::open(path_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x)"));
  {
    // Nothing commits tx, so the end of this block has to undo the insert and close the
    // transaction.
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM t").value(), 0);
  EXPECT_FALSE(conn->in_transaction());
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
    {
      // The name holds a space and double quotes, so it works only if it is quoted as an
      // identifier.
      auto sp = Savepoint::begin(*conn, "inner \"one\"");
      ASSERT_TRUE(sp);
      ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (2)"));
    }
    // Undoing the savepoint removes the 2 but must leave the outer transaction open, with the 1
    // still in it.
    EXPECT_TRUE(conn->in_transaction());
    auto sp = Savepoint::begin(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (3)"));
    // Releasing keeps the 3 as part of the outer transaction, and the commit then stores 1 and 3
    // together.
    ASSERT_TRUE(sp->release());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(conn->query_int64("SELECT group_concat(x) FROM t").value(), 1);  // "1,3" reads as 1
  auto st = conn->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(0), "1,3");
}

TEST_F(SqliteWrapperTest, ReadOnlyConnectionRefusesWrites) {
  { ASSERT_TRUE(Connection::open(path_)->exec("CREATE TABLE t(x)")); }
  // A read-only open cannot create a file, so the statement above makes it first, through a
  // temporary connection that is gone when that statement ends.
  auto ro = Connection::open(path_, {.read_only = true});
  ASSERT_TRUE(ro);
  auto w = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "attempt to write a readonly database");
  EXPECT_EQ(ro->last_error_code(), SQLITE_READONLY);
}

}  // namespace
}  // namespace storage
