#pragma once
// The memo store: every memo lives in two rows, its light members in `memo_meta.meta_json` (with
// projected columns beside it) and its heavy members in `memo_bodies.body_json`.
//
// The pure part (split, merge, strip, projection) is shared with the legacy-record migration, which
// stores old memos by exactly the same rules.
//
// All database operations run on the connection the caller holds; writes need the writer lock.
// Errors are SQLite's display text, the JSON reader's text or the fixed texts below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace storage {

using core::json::Value;

// ---------------------------------------------------------------------------------------------
// Split and merge (pure)

struct MemoParts {
  Value meta;  // every member that is not a body member; containers of nested body members stay
  Value body;  // always an object
};

// Moves the body members out of the memo: the eight top-level heavy members, the live-transcript
// arrays under `recording.live_transcript` (and its `translation` / `cloud` objects) and
// `processing_request.snapshot.source_segments`. A non-object is returned whole as the meta part.
MemoParts split_memo(Value memo);

// Puts a body back into its meta part, recursing only into the nested containers that exist in
// the meta part. With `keep_meta`, a member present on both sides keeps the meta's value.
Value merge_memo_parts(Value meta, std::optional<Value> body, bool keep_meta);

// Removes the read-side members other subsystems attach (summaries, translation artifacts,
// transcript state, `playback_available` of segments). No-op for a non-object.
void strip_derived_memo_fields(Value& memo);

// True when the object holds any of the eight body members or the six derived members.
bool memo_has_body_keys(const Value& object);

// The stored projections of a whole (stripped) memo, in `memo_meta` column order.
struct MemoProjection {
  std::optional<int64_t> segment_count;
  std::string speaker_ids_json = "[]";
  std::optional<std::string> asr_profile;
  std::optional<int64_t> has_speaker_turns;  // 0, 1 or NULL
  int64_t timing_validation_stale = 0;
  std::optional<std::string> translation_source_hash;
  std::optional<std::string> translation_source_hash_projected;

  bool operator==(const MemoProjection&) const = default;
};
MemoProjection memo_projection(const Value& memo);

// Generic JSON text as stored in the workspace (duplicate members tolerated, last one wins).
core::Result<Value> parse_stored_json(std::string_view text);
// Invalid JSON gives nothing and no error.
std::optional<Value> parse_json_lenient(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Savepoints named "ql_sp_<n>" from one process-wide counter, so nested and concurrent savepoints
// never share a name. Dropping an unreleased guard rolls back to it and releases it.

core::Result<Savepoint> begin_savepoint(Connection& conn);
core::Status release_savepoint(Savepoint savepoint);

// ---------------------------------------------------------------------------------------------
// Operations

inline constexpr std::string_view kSlimProjectionRefused = "Refusing to persist a slim list projection as a full memo";
inline constexpr std::string_view kRecordNotFound = "Record not found";
inline constexpr std::string_view kRecordIdRequired = "Record ID is required";

// Inserts or replaces the memo (its `seq` stays on replace). A purging row is frozen: "Record not
// found". The memo given is not changed.
core::Status save_memo(Connection& conn, const Value& memo);
// The memo as stored (purging ones included), or nothing when no row has this id.
core::Result<std::optional<Value>> load_memo(Connection& conn, std::string_view id);
// "Record not found" for a missing or purging memo.
core::Result<Value> load_live_memo(Connection& conn, std::string_view id);
// Nothing when the stored texts together exceed `limit` characters, or on any failure.
std::optional<Value> load_memo_bounded(Connection& conn, std::string_view id, int64_t limit);
// All memos that are not purging, newest `seq` first (trashed ones included).
core::Result<std::vector<Value>> list_memos(Connection& conn);
core::Result<bool> memo_exists(Connection& conn, std::string_view id);
// Rows of `memo_meta` deleted (0 or 1); the body goes with it.
core::Result<int64_t> delete_memo(Connection& conn, std::string_view id);
core::Result<bool> table_exists(Connection& conn, std::string_view table);

// Journals a memo whose meta part does not read and that a list leaves out or shows as damaged
// (event "skipped" of module "workspace", reason "parse_failed"). Nothing is rewritten.
void journal_unreadable_memo(std::string_view id);

}  // namespace storage
