#pragma once
// The transaction discipline of the workspace service's writes: deferred begin; a successful end
// commits through the shared commit rule (shared_rules::db_commit_or_rollback); every other exit
// rolls back an open transaction and ignores the outcome.
#include "core/error.h"
#include "shared_rules/statements.h"
#include "storage/sqlite.h"

namespace trash {

inline core::Status begin_deferred(storage::Connection& conn) { return conn.exec("BEGIN DEFERRED"); }

inline void rollback_if_open(storage::Connection& conn) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

// Runs `body` (returning Result<T> or Status) inside a deferred transaction with that discipline.
template <class F>
auto in_deferred_transaction(storage::Connection& conn, F&& body) -> decltype(body()) {
  TRY(begin_deferred(conn));
  auto result = body();
  if (!result) {
    rollback_if_open(conn);
    return result;
  }
  TRY(shared_rules::db_commit_or_rollback(conn));
  return result;
}

}  // namespace trash
