/*
 * Decides whether a recorder import may go ahead and keeps the history of those that did. The
 * check looks first for a tombstone of the memo id itself, then for one matching the source. The
 * history step runs in the caller's transaction: it lifts the suppression for a manual import,
 * saves the history entry where needed and commits. Both use one SQL predicate and one reading of
 * the options, so they agree on which deletions concern a source.
 */
#include "workspace/imports/recorder_tombstones.h"

#include <limits>

#include "core/journal.h"
#include "core/time.h"
#include "shared_rules/statements.h"
#include "trash/transaction_steps.h"
#include "workspace_database/record_store.h"

namespace workspace {

using core::json::Value;

// Comparing with a NULL parameter is never true, so a missing hash matches no row. For an import
// with identity A on device D, a tombstone on D with the same hash but identity B does not match,
// while one without an identity does. Statements that append conditions number their own
// parameters from ?4.
const char* const kTombstonePredicate =
    "kind='recorder_deleted_memo'\n"
    "    AND json_extract(payload,'$.permanent')=1\n"
    "    AND json_extract(payload,'$.playable_sha256')=?2\n"
    "    AND (json_extract(payload,'$.source_identity')=?1 OR (\n"
    "        json_extract(payload,'$.device_id')=?3 AND\n"
    "        (?1 IS NULL OR coalesce(json_extract(payload,'$.source_identity'),'')='')\n"
    "    ))";

namespace {

// Turns an empty string into absence so that it is bound as NULL; bound as text it would fail the
// predicate's ?1 IS NULL test.
std::optional<std::string> non_empty_text(const Value& v) {
  auto s = core::json::as_string(v);
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

core::Status bind_optional(storage::Statement& stmt, int index, const std::optional<std::string>& v) {
  return v ? stmt.bind_text(index, *v) : stmt.bind_null(index);
}

core::Status bind_predicate(storage::Statement& stmt, const RecorderImportOptions& o) {
  TRY(bind_optional(stmt, 1, o.identity));
  TRY(bind_optional(stmt, 2, o.sha256));
  TRY(bind_optional(stmt, 3, o.device_id));
  return {};
}

// record_recorder_history uses this where a plain TRY would return at once and leave the caller's
// transaction open.
core::Status fail_and_rollback(storage::Connection& conn, core::Error e) {
  trash::rollback_if_open(conn);
  return std::unexpected(std::move(e));
}

}  // namespace

RecorderImportOptions RecorderImportOptions::read(const Value& options) {
  RecorderImportOptions o;
  o.identity = non_empty_text(core::json::member(options, "recorder_source_identity"));
  o.sha256 = non_empty_text(core::json::member(options, "recorder_source_sha256"));
  o.device_id = non_empty_text(core::json::member(options, "recorder_device_id"));
  const Value& automatic = core::json::member(options, "recorder_automatic");
  o.automatic = automatic.is_boolean() && automatic.get<bool>();
  const Value& g = core::json::member(options, "recorder_deletion_generation");
  if (g.is_number_integer()) {
    // An unsigned value above the int64 range, such as 9223372036854775808, is dropped instead of
    // wrapping to a negative one. The check then sees no generation, and a matching tombstone
    // blocks the import.
    if (g.is_number_unsigned()) {
      uint64_t u = g.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        o.generation = static_cast<int64_t>(u);
    } else {
      o.generation = g.get<int64_t>();
    }
  }
  return o;
}

void journal_recorder_import_decision(std::string_view memo_id, std::string_view outcome,
                                      std::string_view reason_code) {
  runtime_journal::record(
      "trash", "trash_recorder_import",
      {{"operation_id", memo_id}, {"memo_id", memo_id}, {"outcome", outcome}, {"reason_code", reason_code}});
}

core::Status check_recorder_tombstones(storage::Connection& conn, std::string_view memo_id,
                                       const Value& options) {
  // This block depends on the memo id alone, so neither a batch generation nor a manual import
  // gets past it.
  auto own = TRY(workspace_database::find_record(conn, kTombstoneKind,
                                                 std::string(kTombstonePrefix) + std::string(memo_id)));
  if (own) {
    journal_recorder_import_decision(memo_id, "blocked", "recorder_import_deleted_memo");
    return core::fail(std::string(kIntentionallyDeleted));
  }
  auto o = RecorderImportOptions::read(options);
  if (!o.source_checks_apply()) return {};
  // Against a tombstone of generation 7, a batch of generation 6 is blocked because 7 > 6, while
  // one of generation 7 passes unless it is automatic and the source is still suppressed. A
  // tombstone without source_suppressed counts as suppressed, and one without a generation as 0.
  std::string sql =
      std::string("SELECT EXISTS(SELECT 1 FROM records WHERE ") + kTombstonePredicate +
      "\n                AND (?4 IS NULL OR coalesce(json_extract(payload,'$.deletion_generation'),0)>?4"
      "\n                    OR (?5 AND coalesce(json_extract(payload,'$.source_suppressed'),1)=1)))";
  auto stmt = TRY(conn.prepare_cached(sql));
  TRY(bind_predicate(stmt, o));
  TRY(o.generation ? stmt.bind_int64(4, *o.generation) : stmt.bind_null(4));
  TRY(stmt.bind_int64(5, o.automatic ? 1 : 0));
  bool row = TRY(stmt.step());
  if (row && stmt.int64(0) != 0) {
    journal_recorder_import_decision(memo_id, "blocked", "recorder_import_deleted_source");
    return core::fail(std::string(kIntentionallyDeleted));
  }
  return {};
}

core::Status record_recorder_history(storage::Connection& conn, std::string_view memo_id,
                                     const Value& options, bool existing) {
  auto o = RecorderImportOptions::read(options);
  bool cleared = false;
  if (!o.automatic && o.source_checks_apply()) {
    // The last condition limits the update to rows still suppressed, so the change count tells
    // whether this call lifted anything. json('false') stores a JSON boolean, not text.
    std::string sql =
        std::string(
            "UPDATE records SET payload=json_set(payload,'$.source_suppressed',json('false')) WHERE ") +
        kTombstonePredicate + "\n            AND coalesce(json_extract(payload,'$.source_suppressed'),1)=1";
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return fail_and_rollback(conn, stmt.error());
    if (auto b = bind_predicate(*stmt, o); !b) return fail_and_rollback(conn, b.error());
    auto changed = stmt->execute();
    if (!changed) return fail_and_rollback(conn, changed.error());
    cleared = *changed > 0;
  }
  const Value& identity = core::json::member(options, "recorder_source_identity");
  const Value& copy_sha = core::json::member(core::json::member(options, "recorder_source_copy"), "sha256");
  if (identity.is_string() && copy_sha.is_string()) {
    // The key uses the hash of the source copy, not the playable hash that the tombstones match
    // on.
    std::string key = identity.get<std::string>() + ":" + copy_sha.get<std::string>();
    auto entry = workspace_database::find_record(conn, kHistoryKind, key);
    if (!entry) return fail_and_rollback(conn, entry.error());
    bool tombstoned = *entry && core::json::member(**entry, "tombstone") == Value(true);
    if (o.automatic && tombstoned) {
      journal_recorder_import_decision(memo_id, "blocked", "recorder_import_deleted_source");
      return fail_and_rollback(conn, core::Error(std::string(kAutomaticImportSuppressed)));
    }
    // A reused memo with nothing cleared and no tombstoned entry skips the save, so an entry
    // already there keeps its imported_at. Otherwise the entry is written with tombstone false.
    if (!(existing && !cleared && !tombstoned)) {
      Value history = {{"id", key},
                       {"source_identity", identity},
                       {"device_id", core::json::member(options, "recorder_device_id")},
                       {"file", core::json::member(options, "recorder_file")},
                       {"source_copy", core::json::member(options, "recorder_source_copy")},
                       {"playable_sha256", core::json::member(options, "recorder_source_sha256")},
                       {"memo_id", memo_id},
                       {"tombstone", false},
                       {"imported_at", core::now_rfc3339()}};
      if (auto saved = workspace_database::save_record(conn, kHistoryKind, history); !saved)
        return fail_and_rollback(conn, saved.error());
    }
  }
  TRY(shared_rules::db_commit_or_rollback(conn));
  // Journaled after the commit, so a clearing that was rolled back is not reported as completed.
  if (cleared) journal_recorder_import_decision(memo_id, "completed", "recorder_suppression_cleared");
  return {};
}

// A negative, non-integer or over-range generation is an error and not 0, so a damaged row is not
// taken for a missing one.
core::Result<int64_t> read_recorder_deletion_clock(storage::Connection& conn) {
  auto clock = TRY(workspace_database::find_record(conn, kDeletionClockKind, kDeletionClockId));
  if (!clock) return int64_t{0};
  const Value& g = core::json::member(*clock, "generation");
  if (g.is_number_unsigned()) {
    uint64_t u = g.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (g.is_number_integer() && g.get<int64_t>() >= 0) {
    return g.get<int64_t>();
  }
  return core::fail(std::string(kInvalidDeletionClock));
}

// On nothing, find_existing has no memo to offer and the import goes on as a new one.
std::optional<Value> load_memo_if_present(storage::Connection& writer, std::string_view memo_id) {
  auto memo = workspace_database::load_record(writer, "memo", memo_id);
  if (!memo) return std::nullopt;
  return std::move(*memo);
}

Value mark_recorder_import_created(Value memo) {
  memo["_recorder_import_created"] = true;
  return memo;
}

}  // namespace workspace
