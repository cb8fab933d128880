// The database half of the memo store: save, load, list, exists, delete, savepoints.
#include <atomic>

#include "core/journal.h"

#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"

namespace storage {
namespace {

// Shared by every connection and thread. Only the uniqueness of each number matters and no other
// memory is ordered by it, so the relaxed increment in `begin_savepoint` is enough.
std::atomic<uint64_t> g_savepoint_counter{1};

// SQLite keeps parameter bindings across a reset, so an absent value is bound as NULL explicitly
// instead of relying on what an earlier run of a cached statement left behind.
core::Status bind_optional_text(Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) return stmt.bind_text(index, *value);
  return stmt.bind_null(index);
}

core::Status bind_optional_int(Statement& stmt, int index, const std::optional<int64_t>& value) {
  if (value) return stmt.bind_int64(index, *value);
  return stmt.bind_null(index);
}

// Joins the two texts of one row (column 0 meta, column 1 body or NULL).
core::Result<Value> memo_from_row(const Statement& stmt) {
  Value meta = TRY(parse_stored_json(stmt.text_view(0)));
  std::optional<Value> body;
  // The LEFT JOIN gives NULL for a memo without a body row; the merge then gets no body at all,
  // which is not the same as an empty one.
  if (!stmt.is_null(1)) body = TRY(parse_stored_json(stmt.text_view(1)));
  // With `keep_meta` false, a member found in both texts takes the body's value.
  return merge_memo_parts(std::move(meta), std::move(body), /*keep_meta=*/false);
}

// The WHERE belongs to the DO UPDATE branch: on a purging row the statement succeeds but changes
// nothing, and `save_memo` reads that from the row count. `IS NOT 1` also holds for NULL, where
// `<> 1` would give NULL and block the update.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO memo_meta( id, meta_json, segment_count, speaker_ids_json, asr_profile, has_speaker_turns, "
    "timing_validation_stale, translation_source_hash, translation_source_hash_projected ) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET meta_json = excluded.meta_json, segment_count = excluded.segment_count, "
    "speaker_ids_json = excluded.speaker_ids_json, asr_profile = excluded.asr_profile, "
    "has_speaker_turns = excluded.has_speaker_turns, timing_validation_stale = excluded.timing_validation_stale, "
    "translation_source_hash = excluded.translation_source_hash, "
    "translation_source_hash_projected = excluded.translation_source_hash_projected "
    "WHERE memo_meta.purging IS NOT 1";

// Has no purging test of its own, so it must run after `kUpsertMeta` has accepted the row.
constexpr std::string_view kUpsertBody =
    "INSERT INTO memo_bodies(memo_id, body_json) VALUES (?1, ?2) "
    "ON CONFLICT(memo_id) DO UPDATE SET body_json = excluded.body_json";

// Purging rows are not filtered here; `load_live_memo` does that on the loaded value.
constexpr std::string_view kLoadOne =
    "SELECT m.meta_json, b.body_json FROM memo_meta AS m LEFT JOIN memo_bodies AS b ON b.memo_id = m.id "
    "WHERE m.id = ?1";

}  // namespace

core::Result<Savepoint> begin_savepoint(Connection& conn) {
  uint64_t n = g_savepoint_counter.fetch_add(1, std::memory_order_relaxed);
  return Savepoint::begin(conn, "ql_sp_" + std::to_string(n));
}

// Takes the guard by value, so the caller hands it over with `std::move` and cannot use it
// afterwards.
core::Status release_savepoint(Savepoint savepoint) { return savepoint.release(); }

// Works on a stripped copy, prepares both texts, then writes the two rows and reconciles
// translations inside one savepoint. Each TRY that fails after `begin_savepoint` returns early and
// drops `sp`, which undoes the rows written so far, so meta and body never get out of step.
core::Status save_memo(Connection& conn, const Value& memo) {
  if (memo.is_object()) {
    // The upserts replace both rows whole, so saving a slim projection would lose the stored
    // members it leaves out. Only a boolean true refuses: `list_view: false` or the text "true"
    // passes.
    auto marker = memo.find("list_view");
    if (marker != memo.end() && marker->is_boolean() && marker->get<bool>())
      return core::fail(std::string(kSlimProjectionRefused));
  }
  const Value& id = core::json::member(memo, "id");
  if (!id.is_string()) return core::fail(std::string(kRecordIdRequired));
  // Refers into `memo`, not into `copy`, so it stays valid after `copy` is moved into
  // `split_memo`.
  const std::string& id_text = id.get_ref<const std::string&>();

  Value copy = memo;
  strip_derived_memo_fields(copy);
  // Has to sit between strip and split: the projection is taken from the whole memo without
  // derived members, and the split moves the body members out of `copy`.
  MemoProjection projection = memo_projection(copy);
  MemoParts parts = split_memo(std::move(copy));
  std::string meta_text = core::json::write_compact(parts.meta);
  std::string body_text = core::json::write_compact(parts.body);

  // Both texts are already built, so no serialising happens while the savepoint is open.
  Savepoint sp = TRY(begin_savepoint(conn));
  {
    Statement stmt = TRY(conn.prepare_cached(kUpsertMeta));
    TRY(stmt.bind_text(1, id_text));
    TRY(stmt.bind_text(2, meta_text));
    TRY(bind_optional_int(stmt, 3, projection.segment_count));
    TRY(stmt.bind_text(4, projection.speaker_ids_json));
    TRY(bind_optional_text(stmt, 5, projection.asr_profile));
    TRY(bind_optional_int(stmt, 6, projection.has_speaker_turns));
    TRY(stmt.bind_int64(7, projection.timing_validation_stale));
    TRY(bind_optional_text(stmt, 8, projection.translation_source_hash));
    TRY(bind_optional_text(stmt, 9, projection.translation_source_hash_projected));
    // An insert or an allowed update counts one row. Zero means the id belongs to a purging row;
    // returning here drops `sp` before any body is written.
    if (TRY(stmt.execute()) == 0) return core::fail(std::string(kRecordNotFound));
  }
  {
    Statement stmt = TRY(conn.prepare_cached(kUpsertBody));
    TRY(stmt.bind_text(1, id_text));
    TRY(stmt.bind_text(2, body_text));
    TRY(stmt.execute());
  }
  // The local pointer keeps this snapshot alive through the call, even if other hooks are
  // registered meanwhile.
  auto hooks = workspace_database::neighbour_hooks();
  // Gets the caller's `memo` with its derived members, not the stripped copy. It runs before the
  // release, so it sees the new rows on `conn` and its error undoes them.
  TRY(workspace_database::hooks::reconcile_memo_translations(*hooks, conn, memo));
  return release_savepoint(std::move(sp));
}

// A missing row is an empty optional, while a row whose text does not parse is an error; callers
// have to tell the two apart.
core::Result<std::optional<Value>> load_memo(Connection& conn, std::string_view id) {
  Statement stmt = TRY(conn.prepare_cached(kLoadOne));
  TRY(stmt.bind_text(1, id));
  if (!TRY(stmt.step())) return std::optional<Value>();
  return std::optional<Value>(TRY(memo_from_row(stmt)));
}

core::Result<Value> load_live_memo(Connection& conn, std::string_view id) {
  std::optional<Value> memo = TRY(load_memo(conn, id));
  if (!memo) return core::fail(std::string(kRecordNotFound));
  // Tests the `purging` member of the loaded JSON, not the column that the SQL filters use. Only a
  // boolean true counts as purging.
  const Value& purging = core::json::member(*memo, "purging");
  if (purging.is_boolean() && purging.get<bool>()) return core::fail(std::string(kRecordNotFound));
  return std::move(*memo);
}

std::optional<Value> load_memo_bounded(Connection& conn, std::string_view id, int64_t limit) {
  // The lambda gives TRY a function to return from; its errors are then turned into "nothing"
  // below, so a caller cannot tell a missing memo from an oversized or unreadable one.
  auto run = [&]() -> core::Result<std::optional<Value>> {
    // The size is tested in SQL, so an oversized memo is never parsed. COALESCE counts a missing
    // body as 0; without it the sum would be NULL and the row would drop out. Meta of 300 and body
    // of 700 characters load with a limit of 1000 but not with 999.
    Statement stmt = TRY(conn.prepare(
        "SELECT m.meta_json, b.body_json FROM memo_meta AS m LEFT JOIN memo_bodies AS b ON b.memo_id = m.id "
        "WHERE m.id = ?1 AND (length(m.meta_json) + COALESCE(length(b.body_json), 0)) <= ?2"));
    TRY(stmt.bind_text(1, id));
    TRY(stmt.bind_int64(2, limit));
    if (!TRY(stmt.step())) return std::optional<Value>();
    return std::optional<Value>(TRY(memo_from_row(stmt)));
  };
  auto result = run();
  if (!result) return std::nullopt;
  return std::move(*result);
}

// The first row that fails to read or parse ends the call with its error; no partial list is
// returned.
core::Result<std::vector<Value>> list_memos(Connection& conn) {
  Statement stmt = TRY(conn.prepare_cached(
      "SELECT m.meta_json, b.body_json FROM memo_meta AS m LEFT JOIN memo_bodies AS b ON b.memo_id = m.id "
      "WHERE m.purging IS NOT 1 ORDER BY m.seq DESC"));
  std::vector<Value> memos;
  while (TRY(stmt.step())) memos.push_back(TRY(memo_from_row(stmt)));
  return memos;
}

// Purging and trashed memos count as existing too.
core::Result<bool> memo_exists(Connection& conn, std::string_view id) {
  Statement stmt = TRY(conn.prepare_cached("SELECT EXISTS(SELECT 1 FROM memo_meta WHERE id = ?1)"));
  TRY(stmt.bind_text(1, id));
  if (!TRY(stmt.step())) return false;
  return stmt.int64(0) != 0;
}

// Deletes without looking at `purging`. The savepoint covers both statements, so a failure on the
// body also brings the meta row back.
core::Result<int64_t> delete_memo(Connection& conn, std::string_view id) {
  Savepoint sp = TRY(begin_savepoint(conn));
  int64_t deleted = 0;
  {
    Statement stmt = TRY(conn.prepare("DELETE FROM memo_meta WHERE id = ?1"));
    TRY(stmt.bind_text(1, id));
    // Only this count is returned. The body delete runs even when it is 0, which also clears a
    // body row that has no meta row.
    deleted = TRY(stmt.execute());
  }
  {
    Statement stmt = TRY(conn.prepare("DELETE FROM memo_bodies WHERE memo_id = ?1"));
    TRY(stmt.bind_text(1, id));
    TRY(stmt.execute());
  }
  TRY(release_savepoint(std::move(sp)));
  return deleted;
}

// Looks only in the main schema and ignores views. The name is compared exactly: "Memo_Meta" does
// not find `memo_meta`, although SQLite itself would accept either spelling in a query.
core::Result<bool> table_exists(Connection& conn, std::string_view table) {
  Statement stmt = TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)"));
  TRY(stmt.bind_text(1, table));
  if (!TRY(stmt.step())) return false;
  return stmt.int64(0) != 0;
}

void journal_unreadable_memo(std::string_view id) {
  // Only words of the journal's closed vocabulary: the reader's text stays out of the file.
  runtime_journal::record("workspace", "skipped",
                          {{"memo_id", std::string(id)}, {"outcome", "skipped"}, {"reason_code", "parse_failed"}});
}

}  // namespace storage
