/*
 * Loads a document's draft for the editor and applies one requested change to it, answering both
 * with a full editor state. A change runs inside an immediate transaction: the draft is loaded,
 * the client's expectations are compared with what is stored, the action is dispatched by its
 * type, and the draft is saved with a new revision. The functions that do the work return errors
 * without rolling back, and `apply_editor_change` alone ends the transaction.
 */
#include "redaction_editor/editor_protocol.h"

#include "core/time.h"
#include "core/unicode.h"
#include "redaction/apply.h"
#include "redaction/plan.h"
#include "redaction_editor/edit_history.h"
#include "redaction_editor/editor_operations.h"
#include "redaction_editor/editor_state.h"
#include "redaction_editor/editor_store.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

// Runs the change on the open transaction; the caller commits or rolls back.
core::Result<Value> change_in_transaction(storage::Connection& conn, const Value& memo, const Value& body) {
  const std::string memo_id = json::member_text(memo, "id");
  const Value selectors = normalize_selectors(body);
  // A change never creates a draft, so the document must have been opened first. The key comes
  // from the request's selectors, which pick one document of the memo.
  auto loaded = TRY(load_draft(conn, memo_id, document_key(selectors)));
  if (!loaded) return core::fail("Open the export editor before editing");
  Value draft = std::move(*loaded);

  const auto revision = json::as_unsigned(json::member(draft, "revision"));
  const auto expected = json::as_unsigned(json::member(body, "expected_revision"));
  if (revision != expected) return core::fail("This export draft changed in another window. Reopen it before continuing.");

  // Surfaces and plan are read inside the transaction, so the comparisons below and the later
  // writes see the same database state.
  const std::vector<Value> current = TRY(load_source_surfaces(conn, memo, selectors));
  const Value plan = TRY(redaction::load_plan(conn, memo_id));
  const Value& action = json::member(body, "action");
  const auto type_text = json::as_string(json::member(action, "type"));
  if (!type_text) return core::fail("Choose a draft operation");
  const std::string type(*type_text);
  // The draft's revision cannot reveal a plan change made through another document of the memo, so
  // the plan needs its own digest.
  if (!json::text_is(json::member(body, "expected_plan_digest"), redaction::plan_digest(plan)))
    return core::fail("Redaction choices changed in another document. Refresh before continuing.");
  if (json::member(body, "source_digest") != json::member(draft, "source_digest"))
    return core::fail("The draft source changed. Refresh before continuing.");

  // Rebase is handled before the staleness check because it is the one operation meant for a draft
  // whose source has changed. Every other type, undo included, needs digest and memo revision to
  // match.
  if (type == "rebase") {
    TRY(rebase_draft(conn, memo, draft, current, body));
  } else {
    if (!json::text_is(json::member(draft, "source_digest"), source_digest(current)) ||
        json::member(draft, "source_revision") != json::member(memo, "revision"))
      return core::fail("The source changed. Review the current source before editing this draft.");
    if (type == "undo" || type == "redo") {
      TRY(undo_or_redo(conn, memo_id, draft, type == "undo"));
    } else if (type == "automatic") {
      // An unchanged run returns at once, skipping the new revision and the save. Other windows
      // holding the same revision can therefore go on.
      if (auto unchanged = TRY(change_automatic(conn, memo, plan, draft, current, action))) return std::move(*unchanged);
    } else {
      // The type is checked first because the last branch below hands everything else to
      // `change_block`.
      const bool known = type == "edit" || type == "reset" || type == "resolve" || type == "resolve_orphan" || type == "rules";
      if (!known) return core::fail("Unknown export-draft operation");
      // The snapshot is taken before the operation touches anything. Its last argument is true
      // only for `rules`, the one type in this branch that also changes the plan.
      record_history(draft, history_snapshot(draft, plan, type == "rules"),
                     json::as_string(json::member(body, "history_group")).value_or(""));
      if (type == "resolve_orphan")
        TRY(resolve_orphan(conn, memo, draft, current, action));
      else if (type == "rules")
        TRY(change_rules(conn, memo_id, plan, draft, action));
      else
        TRY(change_block(conn, memo, draft, current, type, action));
    }
  }

  // Each stored change raises the revision by one, so a second request still expecting revision 4
  // is refused once the draft is at 5.
  draft["revision"] = revision ? *revision + 1 : 1;
  draft["updated_at"] = core::now_rfc3339();
  TRY(save_draft(conn, draft));
  // Building the reply is part of the transaction: if it fails, the saved change is rolled back as
  // well.
  return build_editor_state(conn, memo, draft, current);
}

}  // namespace

core::Result<Value> open_editor(storage::Connection& conn, const Value& memo, const Value& body) {
  const std::string memo_id = json::member_text(memo, "id");
  const Value selectors = normalize_selectors(body);
  const std::string key = document_key(selectors);
  auto loaded = TRY(load_draft(conn, memo_id, key));
  Value draft;
  if (loaded) {
    draft = std::move(*loaded);
  } else {
    const std::vector<Value> surfaces = TRY(load_source_surfaces(conn, memo, selectors));
    // The limit applies only when a draft is created, and counts the characters of the serialized
    // surfaces rather than of their bare text. An existing draft opens whatever its size.
    if (core::unicode::scalar_count(redaction::surfaces_json(surfaces)) > kNewDraftMaxChars)
      return core::fail("This content is too large to review for export redaction");
    draft = Value{{"version", 1},
                  {"revision", 0},
                  {"memo_id", json::member(memo, "id")},
                  {"source_revision", json::member(memo, "revision")},
                  {"key", key},
                  {"selectors", selectors},
                  {"source_digest", source_digest(surfaces)},
                  {"surfaces", surfaces},
                  {"edits", Value::object()},
                  {"manual_candidates", Value::array()},
                  {"past", Value::array()},
                  {"future", Value::array()},
                  {"last_group", ""},
                  {"updated_at", core::now_rfc3339()}};
    TRY(save_draft(conn, draft));
  }
  // The source is read again even for an existing draft, so the state can tell whether the draft's
  // stored surfaces have become stale.
  const std::vector<Value> current = TRY(load_source_surfaces(conn, memo, selectors));
  return build_editor_state(conn, memo, draft, current);
}

core::Result<Value> apply_editor_change(storage::Connection& conn, const Value& memo, const Value& body) {
  // Immediate mode takes SQLite's write lock at the start. No other connection can then write
  // between the revision check and the save.
  auto tx = storage::Transaction::begin(conn, storage::Transaction::Mode::Immediate);
  if (!tx) return core::fail(tx.error().message);
  auto result = change_in_transaction(conn, memo, body);
  if (!result) {
    (void)tx->rollback();
    return result;
  }
  if (auto committed = tx->commit(); !committed) {
    (void)tx->rollback();
    return core::fail(committed.error().message);
  }
  return result;
}

}  // namespace redaction_editor
