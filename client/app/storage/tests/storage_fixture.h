/*
 * Gives each test a temporary folder with its own database file, plus short helpers to run SQL and
 * read results. The helpers that touch the database go through conn(), which opens the file on
 * first use, so a test need not open anything itself. dump and file_bytes serve comparisons before
 * and after a step: one shows the logical content, the other the raw main file. A journal capture
 * lives as long as the fixture, and events reads from it.
 */
#pragma once
// A workspace folder with a real voice.sqlite3 and verbs for building legacy files.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "storage/sqlite.h"
#include "testing/temp_dir.h"

namespace storage::test {

class WorkspaceFixture : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.file("voice.sqlite3"); }

  // The writer connection as the workspace opens it.
  Connection& conn() {
    // Opening is delayed until a helper needs the connection, and happens again after reopen has
    // closed it.
    if (!conn_) {
      auto c = Connection::open(db_path().string());
      EXPECT_TRUE(c) << c.error().message;
      conn_ = std::move(*c);
      EXPECT_TRUE(conn_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"));
      conn_.set_busy_timeout(50);
    }
    return conn_;
  }
  void reopen() {
    // The close has to come first, since conn() opens a file only when conn_ tests false.
    conn_.close();
    (void)conn();
  }
  void exec(std::string_view sql) {
    auto r = conn().exec(sql);
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
  }
  int64_t count(std::string_view sql) {
    auto r = conn().query_int64(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().message) << " in " << sql;
    // A failed query gives -1, which count(*) cannot return. The check above is an EXPECT because
    // ASSERT macros need a function returning void.
    return r.value_or(-1);
  }
  std::string text(std::string_view sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    if (!st || !st->step().value_or(false)) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }

  // A version-0 file: the generic records table holding memos as JSON documents.
  void make_legacy_file() { exec("CREATE TABLE records (id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL)"); }
  void legacy_record(std::string_view id, std::string_view kind, std::string_view payload, int64_t rowid = 0) {
    // A rowid of 0 leaves the choice to SQLite. Because the parameters are numbered, ?1 to ?3 mean
    // the same in both statements and only ?4 is extra.
    auto st = conn().prepare(rowid ? "INSERT INTO records(rowid, id, kind, payload) VALUES (?4, ?1, ?2, ?3)"
                                   : "INSERT INTO records(id, kind, payload) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, id));
    ASSERT_TRUE(st->bind_text(2, kind));
    ASSERT_TRUE(st->bind_text(3, payload));
    if (rowid) {
      ASSERT_TRUE(st->bind_int64(4, rowid));
    }
    auto r = st->execute();
    ASSERT_TRUE(r) << r.error().message;
  }

  // Every object's SQL and every table's rows, for "nothing changed" checks.
  std::string dump() {
    std::string out;
    // The fixed order makes two dumps comparable as strings, and IFNULL covers automatic indexes,
    // which have no SQL text.
    auto objects = conn().prepare("SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name");
    std::vector<std::string> tables;
    while (objects->step().value_or(false)) {
      out += objects->text(0) + " " + objects->text(1) + ": " + objects->text(2) + "\n";
      if (objects->text(0) == "table") tables.push_back(objects->text(1));
    }
    for (const auto& t : tables) {
      auto rows = conn().prepare("SELECT * FROM " + quote_identifier(t) + " ORDER BY 1");
      while (rows->step().value_or(false)) {
        out += t + ":";
        for (int i = 0; i < rows->column_count(); ++i) out += " " + (rows->is_null(i) ? "NULL" : rows->text(i));
        out += "\n";
      }
    }
    out += "user_version " + std::to_string(count("PRAGMA user_version")) + "\n";
    return out;
  }

  static std::string file_bytes(const std::filesystem::path& p) {
    // Binary mode prevents line-end conversion. Pages still in the -wal file are not seen, so a
    // caller comparing bytes has to checkpoint first.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<runtime_journal::Entry> events(std::string_view name) { return capture_.sink().events_named(name); }

  // Members are destroyed in reverse order, so conn_ closes its database before dir_ goes.
  vtest::TempDir dir_;
  runtime_journal::ScopedCapture capture_;
  Connection conn_;
};

}  // namespace storage::test
