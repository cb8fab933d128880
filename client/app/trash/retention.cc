/*
 * Sets up the Trash's database objects, stores how long deleted memos are kept and turns that
 * setting into a cutoff time. install_open_steps registers ensure_schema and
 * ensure_retention_defaults as steps of opening a workspace. set_retention writes the number of
 * days and the moment it was set together, and retention_cutoff needs both. The merge edges are a
 * copy of data in memo_meta, filled once when the table is created and kept current by triggers.
 */
#include "trash/retention.h"

#include "core/journal.h"
#include "core/uuid.h"
#include "trash/transaction_steps.h"
#include "workspace/open_steps.h"
#include "workspace_database/record_store.h"

namespace trash {

using core::json::Value;

namespace {

// Each edge says that owner was merged from source. Merge sources of A, B and A again on memo C
// give the edges (C,A) and (C,B), as the primary key with OR IGNORE drops the repeat. The CASE
// around json_valid turns malformed metadata into NULL, which json_each reads as no rows;
// json_extract alone would raise an error and fail the write to memo_meta. The update trigger
// compares with IS NOT because a plain <> gives NULL, not true, when one side is NULL. The index
// on source serves the climb from a source to its owners.
constexpr const char* kSchemaBatch = R"SQL(
CREATE INDEX IF NOT EXISTS trash_record_kinds ON records(kind);
CREATE INDEX IF NOT EXISTS trash_recorder_history ON records(json_extract(payload,'$.memo_id'))
  WHERE kind='recorder_history';
CREATE INDEX IF NOT EXISTS trash_permanent_recorder_hash ON records(json_extract(payload,'$.playable_sha256'))
  WHERE kind='recorder_deleted_memo' AND json_extract(payload,'$.permanent')=1;
CREATE TABLE IF NOT EXISTS trash_merge_edges(
  owner TEXT NOT NULL,
  source TEXT NOT NULL,
  PRIMARY KEY(owner,source)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS trash_merge_sources ON trash_merge_edges(source,owner);
CREATE VIEW IF NOT EXISTS v1_trash_memo_lineage AS
  SELECT id, CASE WHEN json_valid(meta_json) THEN json_extract(meta_json,'$.merge_sources') END AS lineage
  FROM memo_meta;
CREATE TRIGGER IF NOT EXISTS v1_trash_merge_insert AFTER INSERT ON memo_meta BEGIN
  INSERT OR IGNORE INTO trash_merge_edges(owner,source)
    SELECT NEW.id, link.value->>'memo_id'
    FROM json_each(CASE WHEN json_valid(NEW.meta_json) THEN json_extract(NEW.meta_json,'$.merge_sources') END) AS link
    WHERE link.type='object' AND link.value->>'memo_id' IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS v1_trash_merge_update AFTER UPDATE OF meta_json ON memo_meta
  WHEN (CASE WHEN json_valid(OLD.meta_json) THEN json_extract(OLD.meta_json,'$.merge_sources') END)
       IS NOT (CASE WHEN json_valid(NEW.meta_json) THEN json_extract(NEW.meta_json,'$.merge_sources') END)
BEGIN
  DELETE FROM trash_merge_edges WHERE owner=OLD.id;
  INSERT OR IGNORE INTO trash_merge_edges(owner,source)
    SELECT NEW.id, link.value->>'memo_id'
    FROM json_each(CASE WHEN json_valid(NEW.meta_json) THEN json_extract(NEW.meta_json,'$.merge_sources') END) AS link
    WHERE link.type='object' AND link.value->>'memo_id' IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS v1_trash_merge_delete AFTER DELETE ON memo_meta BEGIN
  DELETE FROM trash_merge_edges WHERE owner=OLD.id;
END;
)SQL";

// Applies the triggers' filter to rows that existed before them: a source must be an object with a
// memo_id.
constexpr const char* kBackfill =
    "INSERT OR IGNORE INTO trash_merge_edges(owner,source) "
    "SELECT l.id, link.value->>'memo_id' FROM v1_trash_memo_lineage AS l, json_each(l.lineage) AS link "
    "WHERE l.lineage IS NOT NULL AND link.type='object' AND link.value->>'memo_id' IS NOT NULL";

Value default_preferences() {
  return Value{{"id", "preferences"},
               {"locations", Value::array()},
               {"templates", Value::array()},
               {"upload_policy", "keep_both"}};
}

bool is_json_integer(const Value& v) { return v.is_number_integer(); }

// Accepts just the integers 0, 7, 30 and 90. A float such as 30.0, the text "30" or a negative
// number gives no value.
std::optional<int64_t> retention_days_of(const Value& v) {
  if (!is_json_integer(v)) return std::nullopt;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u == 0 || u == 7 || u == 30 || u == 90) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  int64_t i = v.get<int64_t>();
  if (i == 0 || i == 7 || i == 30 || i == 90) return i;
  return std::nullopt;
}

}  // namespace

core::Status ensure_schema(storage::Connection& writer) {
  return in_deferred_transaction(writer, [&]() -> core::Status {
    // Must be asked before the batch runs, since afterwards the table always exists and the
    // backfill would never happen. Sharing one transaction keeps a new table from being committed
    // without its backfill, which later openings would not repeat.
    bool missing = TRY(writer.query_int64(
                       "SELECT NOT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='trash_merge_edges')")) != 0;
    TRY(writer.exec(kSchemaBatch));
    if (missing) TRY(writer.exec(kBackfill));
    return {};
  });
}

core::Status ensure_retention_defaults(storage::Connection& writer, const core::Clock& clock) {
  // No single stored record may stop the workspace from opening: a preferences row whose text
  // cannot be read, or whose id another kind holds, is left as it is and the default waits.
  // The error text stays out of the journal: it may quote the stored record.
  auto skipped = [](std::string_view reason) {
    runtime_journal::record("trash", "skipped", {{"outcome", "skipped"}, {"reason_code", std::string(reason)}});
    return core::Status();
  };
  auto found = workspace_database::find_record(writer, "preferences", "preferences");
  if (!found) {
    // The row itself reads, so its text is what failed.
    if (!writer.query_int64("SELECT count(*) FROM records WHERE kind='preferences' AND id='preferences'"))
      return std::unexpected(found.error());
    return skipped("parse_failed");
  }
  Value prefs = *found ? std::move(**found) : default_preferences();
  // A start time already present is kept. Writing it anew at each opening would keep pushing the
  // first automatic deletion into the future.
  if (prefs.is_object() && prefs.contains("trash_retention_since")) return {};
  auto saved = set_retention(writer, prefs, Value(kDefaultRetentionDays), clock);
  // Just this refusal is tolerated; any other save error is returned.
  if (!saved && saved.error().message == workspace_database::kOtherKindRefused)
    return skipped("invariant_mismatch");
  return saved;
}

// Changes the caller's preferences in place, and they keep the new values even if the save fails.
// Preferences that are not an object are replaced by the defaults, while invalid days leave them
// untouched. Each accepted call restarts the start time, even when the number of days stays the
// same. Both outcomes are journaled under one operation id.
core::Status set_retention(storage::Connection& writer, Value& preferences, const Value& days,
                           const core::Clock& clock) {
  std::string operation_id = core::new_uuid_v4();
  runtime_journal::record("trash", "trash_retention_started", {{"operation_id", operation_id}});
  auto valid = retention_days_of(days);
  core::Status result;
  std::string reason;
  if (!valid) {
    result = core::fail(std::string(kInvalidRetention));
    reason = "invalid";
  } else {
    if (!preferences.is_object()) preferences = default_preferences();
    preferences["trash_retention_days"] = *valid;
    preferences["trash_retention_since"] = core::now_rfc3339(clock);
    result = workspace_database::save_record(writer, "preferences", preferences);
    reason = result ? "retention_changed" : "persistence";
  }
  Value fields = {
      {"operation_id", operation_id}, {"outcome", result ? "completed" : "failed"}, {"reason_code", reason}};
  if (valid) fields["retention_days"] = *valid;
  runtime_journal::record("trash", "trash_retention_finished", std::move(fields));
  return result;
}

core::Result<std::optional<core::SysNanos>> retention_cutoff(storage::Connection& conn, core::SysNanos now) {
  auto prefs = TRY(workspace_database::find_record(conn, "preferences", "preferences"));
  if (!prefs) return std::optional<core::SysNanos>{};
  auto days = retention_days_of(core::json::member(*prefs, "trash_retention_days"));
  // Zero days switches automatic expiry off.
  if (!days || *days <= 0) return std::optional<core::SysNanos>{};
  auto since_text = core::json::as_string(core::json::member(*prefs, "trash_retention_since"));
  if (!since_text) return std::optional<core::SysNanos>{};
  auto since = core::parse_rfc3339(*since_text);
  if (!since) return std::optional<core::SysNanos>{};
  core::SysNanos candidate = now - std::chrono::seconds(*days * 86'400);
  // Nothing expires until a full period has passed since the setting was made. With 30 days set on
  // 1 March, the cutoff on 20 March would fall in February, before the start, so there is none; on
  // 31 March it reaches 1 March, and memos deleted up to then become due. Older items in the Trash
  // thus also get the whole period.
  if (candidate < *since) return std::optional<core::SysNanos>{};
  return std::optional<core::SysNanos>{candidate};
}

void install_open_steps() {
  // Starts from a copy of the current steps, so that publishing the set again keeps the ones
  // registered by others.
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.trash_schema = [](storage::Connection& writer) { return ensure_schema(writer); };
  steps.trash_retention_start = [](storage::Connection& writer) { return ensure_retention_defaults(writer); };
  workspace::set_open_steps(std::move(steps));
}

}  // namespace trash
