#pragma once
// A thin RAII layer over the SQLite C interface. Every failure becomes a core::Error whose message
// is SQLite's own display text (the connection's message, else the text of the result code).
//
// Threading: a Connection and its Statements belong to one thread at a time. A Statement that
// outlives its Connection is finalized on destruction (SQLite keeps the closed handle until then).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

class Connection;
struct StatementCache;

struct OpenOptions {
  bool read_only = false;
  bool create = true;  // ignored when read_only
  bool uri = false;    // the path is a "file:" URI
};

// SQLite's fundamental column types.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are 1-based.
  core::Status bind_null(int index);
  core::Status bind_int64(int index, int64_t value);
  core::Status bind_double(int index, double value);
  core::Status bind_text(int index, std::string_view value);  // copied by SQLite
  core::Status bind_blob(int index, std::span<const uint8_t> value);
  int parameter_index(const char* name) const;  // 0 when there is no such parameter

  // True when a row is available, false when the statement is done.
  core::Result<bool> step();
  // Steps until done; returns the rows changed by this statement. A returned row is not an error.
  core::Result<int64_t> execute();

  int column_count() const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const;
  int64_t int64(int column) const;
  double float64(int column) const;
  std::string text(int column) const;
  // Valid until the next step, reset or column conversion of this column.
  std::string_view text_view(int column) const;
  std::span<const uint8_t> blob(int column) const;
  std::string column_name(int column) const;

  // Rewinds to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> owner, bool cached, std::string sql);
  core::Error error(int rc) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> owner_;  // the connection's cache: error codes, return when cached
  bool cached_ = false;
  std::string cached_sql_;
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static core::Result<Connection> open(const std::string& path, const OpenOptions& options = {});
  // The same; on failure `*error_code` receives SQLite's primary result code (0 when the failure
  // did not come from SQLite, such as a path with a NUL byte).
  static core::Result<Connection> open(const std::string& path, const OpenOptions& options, int* error_code);

  // Runs a batch of statements separated by semicolons.
  core::Status exec(std::string_view sql);
  core::Result<Statement> prepare(std::string_view sql);
  // Like prepare, but the compiled statement is kept after use and handed out again for the same
  // text. A statement in use is never shared: a second request while one is out compiles another.
  core::Result<Statement> prepare_cached(std::string_view sql);
  // The first column of the first row as an integer; fails with "Query returned no rows".
  core::Result<int64_t> query_int64(std::string_view sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;  // false in autocommit mode
  core::Status set_busy_timeout(int milliseconds);
  // Primary result code of the last failure reported by this wrapper (SQLITE_BUSY, ...), 0 if none.
  int last_error_code() const;
  bool last_error_was_busy() const;
  const std::string& path() const;

  // Closes now; the connection becomes empty. Cached statements are finalized first.
  void close();

  sqlite3* raw() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  core::Error error(int rc) const;

  std::unique_ptr<State> state_;
};

// Builds the error of a result code for `db` (which may be null).
core::Error sqlite_error(sqlite3* db, int rc);

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  static core::Result<Transaction> begin(Connection& conn, Mode mode = Mode::Immediate);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  core::Status commit();
  // Rolls back now; later destruction does nothing.
  core::Status rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool done_ = false;
};

// A named savepoint that rolls back to its start (and releases) unless released. Nests inside a
// transaction or another savepoint, and starts a transaction when there is none.
class Savepoint {
 public:
  static core::Result<Savepoint> begin(Connection& conn, std::string name = "sp");
  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;

  core::Status release();
  core::Status rollback();

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
  bool done_ = false;
};

// A quoted SQL identifier ("a""b").
std::string quote_identifier(std::string_view name);

}  // namespace storage
