/*
 * Gives each test its own SQLite file with the core schema and the summary tables, and builds the
 * sample values the tests store. SetUp opens the connection, then diverts the journal into the
 * fixture's own sink; TearDown puts the former sink back before it closes the connection. The SQL
 * helpers run on that same connection.
 */
#include "summary_fixture.h"

#include "storage/schema.h"
#include "summaries/summary_store.h"

namespace sumtest {

void SummaryDb::SetUp() {
  auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
  ASSERT_TRUE(conn) << conn.error().message;
  conn_ = std::move(*conn);
  ASSERT_TRUE(storage::ensure_core_schema(conn_));
  auto st = summaries::ensure_summary_tables(conn_);
  ASSERT_TRUE(st) << st.error().message;
  // Opening twice must not fail: the batch runs at every open.
  ASSERT_TRUE(summaries::ensure_summary_tables(conn_));
  saved_sink_ = runtime_journal::set_sink(journal_);
}

void SummaryDb::TearDown() {
  runtime_journal::set_sink(saved_sink_);
  conn_.close();
}

void SummaryDb::exec(const std::string& sql) {
  auto st = conn_.exec(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message;
}

int64_t SummaryDb::count(const std::string& sql) {
  auto n = conn_.query_int64(sql);
  EXPECT_TRUE(n) << sql;
  // A failed query yields -1, which no row count can equal, so the caller's comparison fails as
  // well.
  return n.value_or(-1);
}

Value SummaryDb::generated(const std::string& id, const std::string& markdown) {
  return Value{{"id", id}, {"title", "Weekly sync"}, {"markdown", markdown}, {"template_id", "general-summary"}};
}

// The segments carry an unsigned id, a negative one and none, so storing has to fall back to
// positions for the last two.
Value SummaryDb::memo(const std::string& id, int revision) const {
  return Value{{"id", id},
               {"revision", revision},
               {"speaker_names", {{"SPEAKER_0", "Ann"}}},
               {"segments", Value::array({Value{{"id", 4}, {"text", "a"}}, Value{{"id", -1}, {"text", "b"}},
                                          Value{{"text", "c"}}})}};
}

}  // namespace sumtest
