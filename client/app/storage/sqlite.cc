/*
 * Wraps SQLite handles in owning C++ types that report failures as results. A Connection compiles
 * SQL into Statements; cached ones go back to a shared StatementCache when destroyed, and the
 * others are finalized. That cache also holds the last error code, which both Connection and
 * Statement write. Transaction and Savepoint run their SQL through Connection::exec and roll back
 * on destruction unless they were finished. They keep a pointer to the Connection, so it must
 * neither move nor be destroyed while one is active.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fault.h"

namespace storage {

// Idle compiled statements by SQL text. Lives behind a pointer so moving the Connection keeps the
// address that outstanding cached Statements return to.
struct StatementCache {
  // Further statements are finalized on return instead of being kept.
  static constexpr size_t kMaxIdle = 64;
  // A multimap, because two Statements with the same SQL can be in use at once and both come back
  // here.
  std::unordered_multimap<std::string, sqlite3_stmt*> idle;
  // Primary result code of the latest recorded failure. Success does not clear it, so it means
  // something only right after a failed call.
  int last_error = 0;
  // Set by Connection::close; a Statement that outlives the connection is then finalized on return
  // and not stored where nobody would clear it.
  bool closed = false;

  // Takes ownership of the statement, which must already be reset and have its bindings cleared.
  void put(std::string sql, sqlite3_stmt* stmt) {
    if (closed || idle.size() >= kMaxIdle) {
      sqlite3_finalize(stmt);
      return;
    }
    idle.emplace(std::move(sql), stmt);
  }
  void clear() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
};

// The cache is shared with the Statements handed out, so it stays alive until the last of them is
// gone, even after this state is destroyed.
struct Connection::State {
  sqlite3* db = nullptr;
  std::string path;
  std::shared_ptr<StatementCache> cache = std::make_shared<StatementCache>();
};

// Prefers the connection's message, which carries details such as a table name. Without a handle,
// or when the handle reports no error, the generic text for rc is used.
core::Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = nullptr;
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) msg = sqlite3_errmsg(db);
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return core::Error(msg);
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> owner, bool cached,
                     std::string sql)
    : stmt_(stmt), db_(db), owner_(std::move(owner)), cached_(cached), cached_sql_(std::move(sql)) {}

Statement::~Statement() { release(); }

// Nulling the source's stmt_ turns its release() into a no-op, so the handle is given back only
// once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      owner_(std::move(other.owner_)),
      cached_(other.cached_),
      cached_sql_(std::move(other.cached_sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    owner_ = std::move(other.owner_);
    cached_ = other.cached_;
    cached_sql_ = std::move(other.cached_sql_);
  }
  return *this;
}

// Resetting ends a read that was left half done, and clearing the bindings keeps one user's values
// from reaching the next user of the same SQL. Both must happen before put(), which may finalize
// the statement.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    owner_->put(std::move(cached_sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

// Extended codes are on, so the mask is needed for comparisons with primary codes: 517 is recorded
// as 5.
core::Error Statement::error(int rc) const {
  if (owner_ != nullptr) owner_->last_error = rc & 0xff;
  return sqlite_error(db_, rc);
}

#define STORAGE_BIND(call)                       \
  do {                                           \
    int rc_ = (call);                            \
    if (rc_ != SQLITE_OK) return core::fail(error(rc_)); \
    return {};                                   \
  } while (0)

core::Status Statement::bind_null(int index) { STORAGE_BIND(sqlite3_bind_null(stmt_, index)); }
core::Status Statement::bind_int64(int index, int64_t value) {
  STORAGE_BIND(sqlite3_bind_int64(stmt_, index, value));
}
core::Status Statement::bind_double(int index, double value) {
  STORAGE_BIND(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
core::Status Statement::bind_text(int index, std::string_view value) {
  STORAGE_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
core::Status Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // A zero-length blob stays a blob (not NULL) only with a non-null pointer.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  STORAGE_BIND(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}
#undef STORAGE_BIND

// The name includes its prefix character, as in ":id". An unknown name gives 0, which no bind call
// accepts since parameters count from 1.
int Statement::parameter_index(const char* name) const { return sqlite3_bind_parameter_index(stmt_, name); }

// True means a row is ready to read, false that the statement has finished. After either result,
// call reset() before binding new values, or SQLite refuses the bind.
core::Result<bool> Statement::step() {
  // A write that meets a full disk (or another failure of the file) fails as SQLite fails it.
  if (sqlite3_stmt_readonly(stmt_) == 0)
    if (auto err = core::fault::hit("storage.write")) {
      const int rc = *err == ENOSPC ? SQLITE_FULL : *err == EBUSY ? SQLITE_BUSY : SQLITE_IOERR;
      if (owner_ != nullptr) owner_->last_error = rc;
      // Leaves the statement in the same state as a real failure below, ready to be bound and
      // stepped again.
      sqlite3_reset(stmt_);
      return core::fail(sqlite3_errstr(rc));
    }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, as later SQLite calls on the connection can replace it.
  core::Error e = error(rc);
  sqlite3_reset(stmt_);
  return core::fail(std::move(e));
}

// Discards any rows and returns the connection's change count. Only INSERT, UPDATE and DELETE set
// that count, so a SELECT run after an UPDATE of 3 rows still returns 3.
core::Result<int64_t> Statement::execute() {
  while (TRY(step())) {
  }
  return sqlite3_changes64(db_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
// The cast relies on ColumnType having SQLite's own numbers. Ask for the type before reading the
// value, because a converting read makes the type undefined.
ColumnType Statement::column_type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::float64(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::text(int column) const { return std::string(text_view(column)); }
// The view points into SQLite's memory and ends with the next step, reset or release, or with a
// converting read of the column; text() makes a copy. The text is fetched before its length
// because fetching may convert the value and change the byte count. NULL gives an empty view.
std::string_view Statement::text_view(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}
// A zero-length blob and NULL both give an empty span; is_null() tells them apart.
std::span<const uint8_t> Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  if (p == nullptr) return {};
  return {static_cast<const uint8_t*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}
std::string Statement::column_name(int column) const {
  const char* n = sqlite3_column_name(stmt_, column);
  return n ? n : "";
}
// Keeps the bound values; clear_bindings() sets them to NULL.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

// ---- Connection ----

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection() = default;
Connection::~Connection() { close(); }
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first, which finalizes its idle statements.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Idle statements are finalized first, since each one would keep the database handle alive. A
// second call, or one on a moved-from object, does nothing.
void Connection::close() {
  if (!state_) return;
  state_->cache->clear();
  state_->cache->closed = true;
  // close_v2 defers the close while a caller still holds an unfinalized statement.
  sqlite3_close_v2(state_->db);
  state_.reset();
}

core::Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  return open(path, options, nullptr);
}

core::Result<Connection> Connection::open(const std::string& path, const OpenOptions& options, int* error_code) {
  if (error_code != nullptr) *error_code = 0;
  // c_str() would end at the NUL and open a different file. error_code stays 0 here, as the
  // failure is not SQLite's.
  if (path.find('\0') != std::string::npos) return core::fail("Database path contains a NUL byte");
  // SQLite takes no lock of its own in this mode, so the connection and its statements must not be
  // used by two threads at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It owns the message, so the text is
    // copied before the handle is closed.
    core::Error e = sqlite_error(db, rc);
    if (error_code != nullptr) *error_code = rc & 0xff;
    sqlite3_close_v2(db);
    return core::fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  auto state = std::make_unique<State>();
  state->db = db;
  state->path = path;
  return Connection(std::move(state));
}

core::Error Connection::error(int rc) const {
  state_->cache->last_error = rc & 0xff;
  return sqlite_error(state_->db, rc);
}

// Runs every statement in the text and stops at the first failure; earlier ones keep their effect
// unless a transaction encloses them. It bypasses Statement::step, so the "storage.write" fault
// point does not fire here.
core::Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    state_->cache->last_error = rc & 0xff;
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return core::fail(std::move(msg));
  }
  return {};
}

// Compiles the first statement only. Empty or comment-only SQL succeeds in SQLite with a null
// handle, hence the separate check.
core::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return core::fail(error(rc));
  if (stmt == nullptr) return core::fail("SQL contains no statement");
  return Statement(stmt, state_->db, state_->cache, false, {});
}

// The lookup is by exact text, so a difference in spacing compiles a new statement.
core::Result<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  auto it = state_->cache->idle.find(key);
  if (it != state_->cache->idle.end()) {
    sqlite3_stmt* stmt = it->second;
    // Taken out while in use, so a nested call with the same SQL gets a statement of its own.
    state_->cache->idle.erase(it);
    return Statement(stmt, state_->db, state_->cache, true, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return core::fail(error(rc));
  if (stmt == nullptr) return core::fail("SQL contains no statement");
  return Statement(stmt, state_->db, state_->cache, true, std::move(key));
}

// Reads the first column of the first row. NULL comes back as 0, so max() over an empty table
// gives 0 and not an error.
core::Result<int64_t> Connection::query_int64(std::string_view sql) {
  Statement stmt = TRY(prepare(sql));
  if (!TRY(stmt.step())) return core::fail("Query returned no rows");
  return stmt.int64(0);
}

int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }
// SQLite leaves autocommit mode for BEGIN and also for an outermost SAVEPOINT, so both count.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
core::Status Connection::set_busy_timeout(int milliseconds) {
  const int rc = core::fault::hit("storage.busy_timeout") ? SQLITE_MISUSE : sqlite3_busy_timeout(state_->db, milliseconds);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(state_->db, rc));
  return {};
}
int Connection::last_error_code() const { return state_ ? state_->cache->last_error : 0; }
bool Connection::last_error_was_busy() const {
  int c = last_error_code();
  return c == SQLITE_BUSY || c == SQLITE_LOCKED;
}
const std::string& Connection::path() const { return state_->path; }
sqlite3* Connection::raw() const { return state_ ? state_->db : nullptr; }

// ---- Transaction / Savepoint ----

core::Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  const char* sql = mode == Mode::Deferred ? "BEGIN DEFERRED" : mode == Mode::Immediate ? "BEGIN IMMEDIATE"
                                                                                         : "BEGIN EXCLUSIVE";
  TRY(conn.exec(sql));
  return Transaction(conn);
}

// Marking the source done keeps its destructor from rolling back the transaction that has just
// moved.
Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) {
  other.done_ = true;
}

Transaction::~Transaction() {
  if (!done_) (void)rollback();
}

core::Status Transaction::commit() {
  auto st = conn_->exec("COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY); the destructor then rolls back.
  if (st) done_ = true;
  return st;
}

core::Status Transaction::rollback() {
  // Set before the ROLLBACK runs, so the destructor does not try again if it fails.
  done_ = true;
  if (!conn_->in_transaction()) return {};  // SQLite already rolled back (e.g. after a full disk)
  return conn_->exec("ROLLBACK");
}

// Doubles inner quotes: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

core::Result<Savepoint> Savepoint::begin(Connection& conn, std::string name) {
  TRY(conn.exec("SAVEPOINT " + quote_identifier(name)));
  return Savepoint(conn, std::move(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(other.conn_), name_(std::move(other.name_)), done_(other.done_) {
  other.done_ = true;
}

Savepoint::~Savepoint() {
  if (!done_) (void)rollback();
}

// Releasing an outermost savepoint, with no BEGIN around it, commits, so it can fail as a COMMIT
// does. done_ then stays false and the destructor rolls back.
core::Status Savepoint::release() {
  auto st = conn_->exec("RELEASE " + quote_identifier(name_));
  if (st) done_ = true;
  return st;
}

core::Status Savepoint::rollback() {
  done_ = true;
  if (!conn_->in_transaction()) return {};
  std::string q = quote_identifier(name_);
  // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE that follows removes
  // it.
  TRY(conn_->exec("ROLLBACK TO " + q));
  return conn_->exec("RELEASE " + q);
}

}  // namespace storage
