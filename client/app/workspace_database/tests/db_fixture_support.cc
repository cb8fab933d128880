/*
 * Gives database tests a fresh connection with the core schema, short query helpers and two
 * observers of what SQLite does. SetUp and TearDown bracket each test and restore the process's
 * neighbour hooks. The observers register themselves with the raw connection and unregister when
 * destroyed, so they must not outlive it.
 */
#include "db_fixture_support.h"

#include <sqlite3.h>

#include "storage/schema.h"
#include "workspace_database/memo_store.h"

namespace wdb_test {

void create_core_schema(storage::Connection& conn) {
  auto st = storage::ensure_core_schema(conn);
  ASSERT_TRUE(st) << st.error().message;
}

void DbFixture::SetUp() {
  // Saved before the first assertion that can leave SetUp, because TearDown runs even then and
  // dereferences it.
  saved_hooks_ = workspace_database::neighbour_hooks();
  auto conn = storage::Connection::open(path());
  ASSERT_TRUE(conn) << conn.error().message;
  conn_ = std::move(*conn);
  exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  create_core_schema(conn_);
}

void DbFixture::TearDown() {
  workspace_database::set_neighbour_hooks(*saved_hooks_);
  conn_.close();
}

storage::Connection DbFixture::open_other() {
  auto conn = storage::Connection::open(path());
  EXPECT_TRUE(conn) << conn.error().message;
  return conn ? std::move(*conn) : storage::Connection();
}

void DbFixture::exec(std::string_view sql) {
  auto st = conn_.exec(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message;
}

// A failed query is reported and gives -1, which no row count equals.
int64_t DbFixture::count(std::string_view sql) {
  auto n = conn_.query_int64(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().message;
  return n.value_or(-1);
}

// The markers "<error>", "<no row>" and "<null>" keep these cases apart from an empty string.
std::string DbFixture::text(std::string_view sql) {
  auto stmt = conn_.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message;
  if (!stmt) return "<error>";
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return "<no row>";
  return stmt->is_null(0) ? "<null>" : stmt->text(0);
}

void DbFixture::write_memo(const Value& memo) {
  auto st = storage::save_memo(conn_, memo);
  ASSERT_TRUE(st) << st.error().message;
}

void DbFixture::use_hooks(workspace_database::NeighbourHooks hooks) {
  workspace_database::set_neighbour_hooks(std::move(hooks));
}

// SQLite holds one authorizer per connection, so a second watch on the same connection would
// replace this one.
TableReadWatch::TableReadWatch(storage::Connection& conn) : conn_(conn) {
  sqlite3_set_authorizer(conn_.raw(), &TableReadWatch::authorize, this);
}

TableReadWatch::~TableReadWatch() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }

// Called while a statement is compiled, not for each row, so a table is noted even when it yields
// none. SQLITE_OK lets every action through.
int TableReadWatch::authorize(void* self, int action, const char* a, const char*, const char*, const char*) {
  if (action == SQLITE_READ && a != nullptr) static_cast<TableReadWatch*>(self)->tables_.insert(a);
  return SQLITE_OK;
}

StatementTrace::StatementTrace(storage::Connection& conn) : conn_(conn) {
  sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT, &StatementTrace::on_trace, this);
}

StatementTrace::~StatementTrace() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }

int StatementTrace::on_trace(unsigned type, void* self, void* stmt, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  // The text has bound values filled in and is owned by the caller, hence sqlite3_free. It can be
  // null, for instance when memory runs out; an empty entry then still marks the statement.
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  static_cast<StatementTrace*>(self)->statements_.emplace_back(sql ? sql : "");
  sqlite3_free(sql);
  return 0;
}

std::vector<std::string> StatementTrace::starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const std::string& s : statements_)
    if (s.starts_with(prefix)) out.push_back(s);
  return out;
}

}  // namespace wdb_test
