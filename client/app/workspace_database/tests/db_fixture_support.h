#pragma once
// A real workspace database file in a private temporary folder, with the core schema, and a few
// verbs the memo and record store tests share.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"
#include "workspace_database/neighbour_hooks.h"

namespace wdb_test {

using core::json::Value;

// The core tables and indexes of the current schema, as the workspace open creates them.
void create_core_schema(storage::Connection& conn);

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  storage::Connection& db() { return conn_; }
  std::string path() const { return dir_.file("voice.sqlite3").string(); }
  // A second connection to the same file (e.g. to hold a competing lock).
  storage::Connection open_other();

  void exec(std::string_view sql);
  int64_t count(std::string_view sql);
  std::string text(std::string_view sql);  // first column of the first row; "<null>" for NULL
  // Saves through the memo store and fails the test on error.
  void write_memo(const Value& memo);
  // Installs hooks for this test; the previous set comes back in TearDown.
  void use_hooks(workspace_database::NeighbourHooks hooks);

 private:
  vtest::TempDir dir_;
  storage::Connection conn_;
  std::shared_ptr<const workspace_database::NeighbourHooks> saved_hooks_;
};

// Records, through SQLite's authorizer, every table a statement prepared on the connection reads.
// Statements compiled before the watch began are not seen, so use it on a fresh connection.
class TableReadWatch {
 public:
  explicit TableReadWatch(storage::Connection& conn);
  ~TableReadWatch();
  TableReadWatch(const TableReadWatch&) = delete;
  TableReadWatch& operator=(const TableReadWatch&) = delete;

  bool read(const std::string& table) const { return tables_.contains(table); }
  const std::set<std::string>& tables() const { return tables_; }

 private:
  static int authorize(void* self, int action, const char* a, const char* b, const char* db, const char* trigger);
  storage::Connection& conn_;
  std::set<std::string> tables_;
};

// Records the text of every statement the connection runs (sqlite3_trace_v2).
class StatementTrace {
 public:
  explicit StatementTrace(storage::Connection& conn);
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  const std::vector<std::string>& statements() const { return statements_; }
  std::vector<std::string> starting_with(std::string_view prefix) const;

 private:
  static int on_trace(unsigned type, void* self, void* stmt, void* sql);
  storage::Connection& conn_;
  std::vector<std::string> statements_;
};

}  // namespace wdb_test
