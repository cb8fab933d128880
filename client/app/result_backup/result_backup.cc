/*
 * Stores a memo's results as one JSON payload and later writes them back to the memo, its summary
 * documents and its selected summary. capture_result_backup() replaces the memo's earlier row, so
 * a single step back is kept, and it relies on the caller's transaction; restore_results() opens
 * its own around restore_body(). Documents and selections are stored as the two-element arrays
 * that query_pairs() builds, so the column order of the two queries is part of the stored format.
 * Parts tied to the revision at capture are moved to the memo's new revision on restore.
 */
#include "result_backup/result_backup.h"

#include "core/time.h"
#include "processing_status/busy_status.h"
#include "shared_rules/statements.h"
#include "workspace/memo_rules.h"
#include "workspace_database/record_store.h"

namespace result_backup {

namespace {

using core::json::member;
using storage::Connection;
using storage::Statement;

constexpr std::string_view kDocumentsQuery = "SELECT id,payload FROM summary_documents WHERE memo_id=?1";
// The NULL fills the second column, because query_pairs() reads two columns from each row.
constexpr std::string_view kStateQuery =
    "SELECT selected_summary_id,NULL FROM memo_summary_state WHERE memo_id=?1";

Value column_text_or_null(const Statement& row, int column) {
  // Keeps SQL NULL apart from empty text: a null payload makes the restore fail later, while empty
  // text would reach the JSON parser.
  if (row.column_type(column) == storage::ColumnType::Null) return Value();
  return Value(row.text(column));
}

core::Result<Value> parse_json(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return core::fail(json_error_text(parsed.error()));
  return *parsed;
}

// Compares what a summary was made from, not its wording: two documents with different text but
// the same revision, segments and speaker names count as the same source.
bool same_source(const Value& a, const Value& b) {
  for (const char* key : {"source_revision", "source_segments", "speaker_names"})
    if (member(a, key) != member(b, key)) return false;
  return true;
}

// The current payload of a summary document, or nothing (no row, failed query, null payload).
core::Result<std::optional<Value>> current_document(Connection& conn, std::string_view id,
                                                    std::string_view memo_id) {
  auto stmt = conn.prepare("SELECT payload FROM summary_documents WHERE id=?1 AND memo_id=?2");
  if (!stmt) return std::optional<Value>();
  if (!stmt->bind_text(1, id) || !stmt->bind_text(2, memo_id)) return std::optional<Value>();
  auto row = stmt->step();
  if (!row || !*row || stmt->is_null(0)) return std::optional<Value>();
  // Unlike the failures above, a stored payload that is not valid JSON is an error and ends the
  // restore.
  return std::optional<Value>(TRY(parse_json(stmt->text_view(0))));
}

core::Status write_document(Connection& conn, std::string_view id, std::string_view memo_id,
                            const Value& doc) {
  // On a conflict just the payload changes; the row keeps the memo_id it was inserted with.
  Statement stmt = TRY(conn.prepare(
      "INSERT INTO summary_documents(id,memo_id,payload) VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
      "payload=excluded.payload"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, memo_id));
  TRY(stmt.bind_text(3, core::json::write_compact(doc)));
  TRY(stmt.execute());
  return {};
}

// Keeps one row per memo, so if a backup lists several selections the last one written stands.
core::Status write_selection(Connection& conn, std::string_view memo_id, std::string_view selected) {
  Statement stmt =
      TRY(conn.prepare("INSERT INTO memo_summary_state(memo_id,selected_summary_id) VALUES(?1,?2) ON "
                       "CONFLICT(memo_id) DO UPDATE SET "
                       "selected_summary_id=excluded.selected_summary_id"));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, selected));
  TRY(stmt.execute());
  return {};
}

core::Result<Value> restore_body(Connection& writer, std::string_view memo_id) {
  Value memo = TRY(workspace_database::load_record(writer, "memo", memo_id));
  // A busy or trashed memo is refused before anything is written.
  if (auto status = core::json::as_string(member(memo, "status"));
      status && pipeline::is_busy_status(*status))
    return core::fail(std::string(kBusy));
  if (!member(memo, "deleted_at").is_null()) return core::fail(std::string(kInTrash));

  std::string payload_text;
  {
    // The block ends the read statement before the writes begin. A failed query, a missing row and
    // a payload that is not text are all reported as no backup.
    auto stmt = writer.prepare("SELECT payload FROM recording_result_backup WHERE memo_id=?1");
    if (!stmt || !stmt->bind_text(1, memo_id)) return core::fail(std::string(kNoBackup));
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != storage::ColumnType::Text)
      return core::fail(std::string(kNoBackup));
    payload_text = stmt->text(0);
  }
  const Value backup = TRY(parse_json(payload_text));
  // The restored memo moves on to a new revision and does not return to the captured one.
  // "revision" is not among the backed-up members, so the loop below leaves it alone.
  const int64_t revision = workspace::next_revision(member(memo, "revision"));
  const Value& fields = member(backup, "fields");
  // Assigns the whole list, including names the backup lacks, so that a newer result's value does
  // not survive beside the restored ones.
  for (std::string_view key : backed_up_members()) memo[std::string(key)] = member(fields, key);

  const Value& documents = member(backup, "summary_documents");
  const Value& states = member(backup, "memo_summary_state");
  // The memo changed so far is a local copy, so failing here leaves the stored record as it was.
  if (!documents.is_array() || !states.is_array()) return core::fail(std::string(kInvalidBackup));
  const Value& source_revision = member(backup, "source_revision");

  for (const Value& entry : documents) {
    // An entry that is no array or is too short gives nulls here and is then refused by the
    // payload check.
    const Value id_v = entry.is_array() && entry.size() > 0 ? entry[0] : Value();
    const Value payload_v = entry.is_array() && entry.size() > 1 ? entry[1] : Value();
    if (!payload_v.is_string()) return core::fail(std::string(kInvalidSummaryBackup));
    Value saved = TRY(parse_json(payload_v.get_ref<const std::string&>()));
    const std::string id = id_v.is_string() ? id_v.get<std::string>() : std::string();
    auto current = TRY(current_document(writer, id, memo_id));
    Value chosen;
    // A document that no longer exists comes back from the backup. One made from the same source
    // stays in its present form, so changes made to it since the capture are kept.
    if (!current)
      chosen = std::move(saved);
    else if (same_source(*current, saved))
      chosen = std::move(*current);
    else
      continue;  // regenerated from another transcript since: left as it is
    // With a backup taken at revision 4 and a new revision of 8, a document marked 4 becomes 8 and
    // one marked 3 stays at 3. Without the null test, a backup that has no revision would match
    // documents whose own mark is null.
    if (!source_revision.is_null() && member(chosen, "source_revision") == source_revision &&
        chosen.is_object())
      chosen["source_revision"] = revision;
    // Written even when the current document was kept, because its source_revision may just have
    // changed.
    TRY(write_document(writer, id, memo_id, chosen));
  }
  for (const Value& entry : states) {
    const Value first = entry.is_array() && entry.size() > 0 ? entry[0] : Value();
    // A selection that was null at capture is written back as empty text, not as NULL.
    TRY(write_selection(writer, memo_id,
                        first.is_string() ? first.get_ref<const std::string&>() : std::string()));
  }

  memo["revision"] = revision;
  // diarization_revision was restored from the backup above, so it needs the same move to the new
  // revision as the documents.
  if (!source_revision.is_null() && member(memo, "diarization_revision") == source_revision)
    memo["diarization_revision"] = revision;
  // These members are not part of the backup. They are set here to describe a finished memo, or
  // the status, error and progress of the replaced run would remain.
  memo["status"] = "ready";
  memo["step"] = std::string(kRestoredStep);
  memo["error"] = "";
  memo["generation"] = nullptr;
  memo["updated_at"] = core::now_rfc3339();
  memo["progress"] = 100;
  TRY(workspace_database::save_record(writer, "memo", memo));
  return memo;
}

}  // namespace

// Capture and restore both walk this list. A name added here is also assigned when an older row
// without it is restored, which replaces the memo's present value.
const std::vector<std::string_view>& backed_up_members() {
  static const std::vector<std::string_view> members = {"segments",
                                                        "asr_complete",
                                                        "asr_cursor",
                                                        "transcript_draft",
                                                        "speaker_names",
                                                        "speaker_name_overrides",
                                                        "speaker_identities",
                                                        "speaker_naming_version",
                                                        "diarize",
                                                        "diarization_revision",
                                                        "speaker_diarization",
                                                        "speaker_attribution_history",
                                                        "provenance",
                                                        "duration",
                                                        "language",
                                                        "translations"};
  return members;
}

std::string sql_error_text(const core::Error& error) { return error.message; }
std::string json_error_text(const core::Error& error) { return error.message; }

core::Result<std::vector<Value>> query_pairs(Connection& conn, std::string_view memo_id,
                                             std::string_view statement) {
  Statement stmt = TRY(conn.prepare(statement));
  TRY(stmt.bind_text(1, memo_id));
  std::vector<Value> rows;
  // A step that fails leaves the function through TRY, so the rows read up to then are dropped and
  // not returned as a complete result.
  while (TRY(stmt.step()))
    rows.push_back(Value::array({column_text_or_null(stmt, 0), column_text_or_null(stmt, 1)}));
  return rows;
}

bool has_result_backup(Connection& conn, std::string_view memo_id) {
  auto stmt = conn.prepare_cached("SELECT EXISTS(SELECT 1 FROM recording_result_backup WHERE memo_id=?1)");
  if (!stmt || !stmt->bind_text(1, memo_id)) return false;
  auto row = stmt->step();
  // EXISTS yields a row in both cases, so the answer lies in its value and not in the row's
  // presence.
  return row && *row && stmt->int64(0) != 0;
}

core::Status capture_result_backup(Connection& conn, const Value& memo) {
  auto id = core::json::as_string(member(memo, "id"));
  if (!id) return core::fail(std::string(kMissingRecordingId));
  // Read before the decision below, because a memo without a transcript is still worth keeping
  // when it has documents.
  std::vector<Value> documents = TRY(query_pairs(conn, *id, kDocumentsQuery));
  const Value& segments = member(memo, "segments");
  const bool transcribed = member(memo, "asr_complete") == true;
  // With asr_complete false, empty segments and no documents this returns success without writing,
  // and an earlier backup row stays as it is.
  if (!transcribed && !(segments.is_array() && !segments.empty()) && documents.empty()) return {};
  Value fields = Value::object();
  for (std::string_view key : backed_up_members())
    if (memo.is_object() && memo.contains(key)) fields[std::string(key)] = memo.at(std::string(key));
  std::vector<Value> states = TRY(query_pairs(conn, *id, kStateQuery));
  Value payload = {{"captured_at", core::now_rfc3339()},
                   {"source_revision", member(memo, "revision")},
                   {"fields", std::move(fields)},
                   {"summary_documents", Value(std::move(documents))},
                   {"memo_summary_state", Value(std::move(states))}};
  Statement stmt = TRY(conn.prepare(
      "INSERT INTO recording_result_backup(memo_id,payload) VALUES(?1,?2) ON CONFLICT(memo_id) DO UPDATE SET "
      "payload=excluded.payload"));
  TRY(stmt.bind_text(1, *id));
  TRY(stmt.bind_text(2, core::json::write_compact(payload)));
  TRY(stmt.execute());
  return {};
}

core::Result<Value> restore_results(Connection& writer, std::string_view memo_id) {
  TRY(writer.exec("BEGIN"));
  // The result is kept instead of passed through TRY, since returning at this point would leave
  // the transaction open.
  auto restored = restore_body(writer, memo_id);
  if (restored) {
    if (auto commit = shared_rules::db_commit_or_rollback(writer); !commit) return core::fail(commit.error());
    // Read again after the commit, so the caller gets the memo as load_record() builds it and not
    // the working copy.
    return workspace_database::load_record(writer, "memo", memo_id);
  }
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. Its
  // result is ignored so that the caller sees the error that stopped the restore.
  if (writer.in_transaction()) (void)writer.exec("ROLLBACK");
  return restored;
}

}  // namespace result_backup
