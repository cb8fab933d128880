/*
 * Turns one editor action into changes to a draft held as JSON and, for rules and automatic
 * protection, to the memo's plan row. Block edits find their target in a freshly built editor
 * state, then store or drop an entry in the draft's `edits`, keyed by block id. Rule changes and
 * automatic runs write the plan first and then bring the draft's `automatic` state in line with
 * it, because the drafts of one memo share that plan. Several steps can still fail after a
 * database write, so partial work is undone only by the caller's rollback.
 */
#include "redaction_editor/editor_operations.h"

#include <set>

#include "redaction_editor/occurrence_lists.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/unicode.h"
#include "core/uuid.h"
#include "redaction/automatic_groups.h"
#include "redaction/plan.h"
#include "redaction_editor/automatic_policy.h"
#include "redaction_editor/edit_history.h"
#include "redaction_editor/edit_origins.h"
#include "redaction_editor/editor_state.h"
#include "redaction_editor/editor_store.h"
#include "redaction_editor/selection.h"
#include "shared_rules/record_fields.h"
#include "shared_rules/selection_rules.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

std::vector<Value> ops_array_of(const Value& v) { return v.is_array() ? v.get<std::vector<Value>>() : std::vector<Value>{}; }

// The pointer refers into `list`, so the caller must keep that value alive and unmodified while
// using it. If ids repeat, the first match wins.
const Value* find_by_id(const Value& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& v : list)
    if (json::text_is(json::member(v, "id"), id)) return &v;
  return nullptr;
}

// An `edits` value that is not an object is refused here, whereas `change_block` replaces it when
// storing an edit. Erasing an id without an edit succeeds, so resetting an untouched block changes
// nothing.
core::Status remove_edit(Value& draft, const std::string& block) {
  Value& edits = draft["edits"];
  if (!edits.is_object()) return core::fail("Draft edits are invalid");
  edits.erase(block);
  return {};
}

// Gives each character its own position, so n = 3 yields [0, 1, 2]. A new edit starts this way
// because its text is wholly the automatic text.
Value identity_origins(size_t n) {
  Value out = Value::array();
  for (size_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

// The selections a rule change names, resolved in the draft's own surfaces (nothing where a
// selection names no occurrence there).
std::vector<std::optional<Value>> resolve_selections(const Value& draft, const Value& action) {
  const std::vector<Value> surfaces = ops_array_of(json::member(draft, "surfaces"));
  std::vector<std::optional<Value>> out;
  for (const auto& selection : ops_array_of(json::member(action, "candidates")))
    out.push_back(selection_candidate(surfaces, selection));
  return out;
}

bool covers_any(const Value& decision, std::span<const Value> candidates, bool ignore_exclusions) {
  return std::ranges::any_of(candidates, [&](const Value& c) {
    return redaction::decision_covers_occurrence(decision, c, ignore_exclusions);
  });
}

// Overwrites the whole payload of an existing row. An UPDATE that matches no row still succeeds,
// so the plan must have been saved before this is called.
core::Status write_plan_payload(storage::Connection& conn, std::string_view memo_id, const Value& plan) {
  auto stmt = TRY(conn.prepare_cached(fmt::format("UPDATE {} SET payload=?2 WHERE memo_id=?1", redaction::kPlanTable)));
  TRY(stmt.bind_text(1, memo_id));
  TRY(stmt.bind_text(2, json::write_compact(plan)));
  TRY(stmt.execute());
  return {};
}

}  // namespace

core::Status change_block(storage::Connection& conn, const Value& memo, Value& draft, std::span<const Value> current,
                          std::string_view type, const Value& action) {
  const auto block_id = json::as_string(json::member(action, "block"));
  if (!block_id) return core::fail("Choose a document block");
  const std::string id(*block_id);
  const Value state = TRY(build_editor_state(conn, memo, draft, current));
  const Value* block = find_by_id(state["blocks"], id);
  if (!block) return core::fail("This document block is no longer present");
  // Both forms drop the edit, so the block falls back to its automatic text. A `resolve` with
  // another choice keeps the edit and moves it onto the present automatic text below.
  const bool to_automatic = type == "reset" || (type == "resolve" && json::text_is(json::member(action, "choice"), "automatic"));
  if (to_automatic) return remove_edit(draft, id);

  const Value automatic = json::text_or_empty(json::member(*block, "automatic"));
  // This is a copy, so a refusal further down leaves the stored edit as it was. A block without
  // one starts from the automatic text, which lets `edit` and `resolve` share the same path.
  Value edit = json::member(json::member(draft, "edits"), id);
  if (!edit.is_object()) {
    edit = Value{{"text", automatic},
                 {"base_auto", automatic},
                 {"source_hash", json::member(*block, "source_hash")},
                 {"origins", identity_origins(core::unicode::scalar_count(automatic.get<std::string>()))}};
  }
  if (type == "edit") {
    const Value& text = json::member(action, "text");
    if (!text.is_string()) return core::fail("Enter export-copy text");
    // The limit counts Unicode scalars, not bytes: 60,000 accented letters pass although they take
    // more bytes in UTF-8, and 60,001 plain letters do not.
    if (core::unicode::scalar_count(text.get_ref<const std::string&>()) > kEditMaxChars)
      return core::fail("This block is too large to edit");
    // Origins are rebased against the old text, so this must run before `text` is overwritten;
    // otherwise old and new text would be equal and the typed characters could not be told apart.
    edit["origins"] = rebase_origins_after_edit(json::member(edit, "text"), json::member(edit, "origins"), text);
    edit["text"] = text;
  } else {
    // The old `base_auto` is needed to carry the origins over to the new automatic text, so it is
    // replaced only afterwards. Updating it together with `source_hash` is what clears the block's
    // conflict, since the editor state compares exactly these two.
    edit["origins"] = rebase_origins_to_base(json::member(edit, "base_auto"), automatic, json::member(edit, "origins"));
    edit["base_auto"] = automatic;
    edit["source_hash"] = json::member(*block, "source_hash");
  }
  Value& edits = draft["edits"];
  if (!edits.is_object()) edits = Value::object();
  edits[id] = std::move(edit);
  return {};
}

core::Status resolve_orphan(storage::Connection& conn, const Value& memo, Value& draft, std::span<const Value> current,
                            const Value& action) {
  const auto block_id = json::as_string(json::member(action, "block"));
  if (!block_id) return core::fail("Choose an orphaned edit");
  const std::string id(*block_id);
  // The orphan list is recomputed from the draft, so an edit whose block still exists cannot be
  // dropped through this operation.
  const Value state = TRY(build_editor_state(conn, memo, draft, current));
  if (!find_by_id(state["orphan_blocks"], id)) return core::fail("This edit is not orphaned");
  return remove_edit(draft, id);
}

// Leaves a `managed` value that is not an object alone. The touched records are wrapped in an
// object under `candidates`, the shape handed to the shared filter, and the two callbacks supply
// the comparisons: same choice apart from an automatic pseudonym, and coverage with exclusions
// respected.
void prune_managed(Value& managed, const Value& plan, std::span<const Value> touched) {
  if (!managed.is_object()) return;
  Value candidates = Value::object();
  candidates["candidates"] = Value::array();
  for (const Value& c : touched) candidates["candidates"].push_back(c);
  auto carries = [](const Value& doc, const std::string& id, const Value& remembered, const Value& entity) {
    return redaction::same_choice_up_to_automatic_pseudonym(doc, id, remembered, entity);
  };
  auto covers = [](const Value& decision, const Value& occurrence) {
    return redaction::decision_covers_occurrence(decision, occurrence, false);
  };
  managed = json::to_sorted(shared_rules::filter_decisions(json::to_ordered(managed), plan, candidates, carries, covers));
}

core::Status change_rules(storage::Connection& conn, std::string_view memo_id, const Value& plan_before, Value& draft,
                          const Value& action) {
  // Selections that fail to resolve are skipped for the manual list, but they still count when
  // choices are renewed and managed entries pruned.
  Value plan = TRY(redaction::save_plan(conn, memo_id, action));
  const std::vector<Value> selections = ops_array_of(json::member(action, "candidates"));
  // Coverage is judged on the selections as sent; only the manual list takes the draft's candidates.
  std::vector<std::optional<Value>> resolved = resolve_selections(draft, action);
  const std::vector<Value> before = ops_array_of(json::member(plan_before, "entities"));
  Value choices = json::member(plan, "explicit_choices");
  if (!choices.is_object()) choices = Value::object();
  for (const auto& entity : ops_array_of(json::member(plan, "entities"))) {
    // Entities are compared as whole JSON values, so an entity with the same id but one altered
    // field counts as changed. An unchanged entity still gets a new choice id when a selection
    // falls under it, even one it excludes, because the user has just decided about that
    // occurrence.
    const bool unchanged = std::ranges::find(before, entity) != before.end();
    if (unchanged && !covers_any(entity, selections, true)) continue;
    if (auto id = json::as_string(json::member(entity, "id"))) choices[std::string(*id)] = core::new_uuid_v4();
  }
  plan["explicit_choices"] = std::move(choices);
  // `save_plan` has already stored the plan, but without the renewed choice ids, so the payload is
  // written a second time. The rule step is marked afterwards with the completed plan.
  TRY(write_plan_payload(conn, memo_id, plan));
  mark_rule_step(draft, plan);

  Value state = automatic_state(draft);
  prune_managed(state["managed"], plan, selections);
  draft["automatic"] = std::move(state);

  const Value& stored = json::member(draft, "manual_candidates");
  std::vector<Value> manual = stored.is_array() ? stored.get<std::vector<Value>>() : std::vector<Value>{};
  for (auto& found : resolved) {
    if (!found) continue;
    // Skipping ids already in the list keeps a repeated selection from using up the limit. The
    // count is checked after adding: 2000 entries pass and 2001 fail, at which point the plan is
    // already written and depends on the rollback.
    if (!shared_rules::contains_same_id(manual, *found)) manual.push_back(std::move(*found));
  }
  if (manual.size() > kManualCandidatesMax) return core::fail("Too many manual selections");
  draft["manual_candidates"] = Value(std::move(manual));
  return {};
}

// Looks through the drafts of all the memo's documents, since a decision in the shared plan may be
// managed from a document other than the one being edited. Remembered entries whose explicit
// choice is no longer carried are left out.
core::Result<std::set<std::string>> shared_managed_ids(storage::Connection& conn, std::string_view memo_id,
                                                       const Value& plan) {
  std::set<std::string> ids;
  const std::vector<Value> decisions = ops_array_of(json::member(plan, "entities"));
  for (const auto& draft : TRY(load_memo_drafts(conn, memo_id))) {
    const Value state = automatic_state(draft);
    for (const auto& [id, remembered] : state["managed"].items())
      if (carried_explicit_choice(state, plan, decisions, id, remembered)) ids.insert(id);
  }
  return ids;
}

core::Result<std::optional<Value>> change_automatic(storage::Connection& conn, const Value& memo, const Value& plan,
                                                    Value& draft, std::span<const Value> current, const Value& action) {
  const std::string memo_id = json::member_text(memo, "id");
  const Value before = TRY(build_editor_state(conn, memo, draft, current));
  const std::vector<Value> candidates = ops_array_of(before["candidates"]);
  AutomaticRun run = TRY(apply_automatic_policy(draft, plan, candidates, action));

  std::set<std::string> managed_ids = TRY(shared_managed_ids(conn, memo_id, plan));
  // The run may manage decisions that no stored draft knows yet, so they join the ids found in the
  // drafts before pseudonyms are assigned.
  for (const auto& [id, unused] : run.state["managed"].items()) managed_ids.insert(id);
  const bool reapply = json::is_true(json::member(action, "reapply")) || json::is_true(json::member(action, "strategy"));
  // The assignment works on its own copy, which keeps `run.decisions` as the policy returned it
  // for the comparison with the plan. The last argument holds all managed ids on a reapply and is
  // empty otherwise.
  std::vector<Value> assigned = run.decisions;
  const redaction::AutomaticAssignment groups =
      redaction::assign_automatic_pseudonyms(plan, assigned, managed_ids, reapply ? managed_ids : std::set<std::string>{});

  const Value new_entities(run.decisions);
  const bool entities_changed = json::member(plan, "entities") != new_entities;
  const bool groups_changed = json::member(plan, "automatic_pseudonyms") != groups.state;
  const Value old_state = automatic_state(draft);
  // Nothing is written when decisions, pseudonym groups and state all match. A draft without a
  // stored `automatic` object goes on even then, so that the state gets saved once.
  if (!entities_changed && !groups_changed && old_state == run.state && json::member(draft, "automatic").is_object())
    return std::optional<Value>(before);

  // The snapshot must come before the plan and draft change. A run that alters only pseudonym
  // groups adds no undo step.
  if (entities_changed || old_state["policy"] != run.state["policy"])
    record_history(draft, history_snapshot(draft, plan, entities_changed), "");

  Value after = plan;
  if (entities_changed || groups_changed) {
    // The custom terms are passed along from the present plan, because the input describes the new
    // entities only.
    const Value input{{"entities", new_entities}, {"custom_terms", json::member(plan, "custom_terms")}};
    after = TRY(redaction::update_plan(conn, memo_id, input, groups.labels, groups.state));
    // The remembered entries are taken from the plan as written, so they match its stored form. A
    // managed id that the written plan lacks drops out here.
    Value managed = Value::object();
    for (const auto& e : ops_array_of(json::member(after, "entities")))
      if (auto id = json::as_string(json::member(e, "id")); id && run.state["managed"].contains(std::string(*id)))
        managed[std::string(*id)] = e;
    run.state["managed"] = std::move(managed);
    if (entities_changed) mark_rule_step(draft, after);
  }
  // Versions are read from `after`, once the managed set is final, so the recorded choices belong
  // to the plan just written.
  std::set<std::string> now_managed;
  for (const auto& [id, unused] : run.state["managed"].items()) now_managed.insert(id);
  Value versions = Value::object();
  for (auto& [id, choice] : explicit_choice_pairs(now_managed, after)) versions[id] = std::move(choice);
  run.state["intent_versions"] = std::move(versions);
  draft["automatic"] = std::move(run.state);

  // The result is tested by rebuilding the state with the new plan and draft. An automatic error
  // fails the change unless there are choice conflicts, which the user can see and settle in the
  // editor.
  const Value state = TRY(build_editor_state(conn, memo, draft, current));
  const Value& conflicts = json::member(state, "choice_conflicts");
  if (!(conflicts.is_array() && !conflicts.empty()))
    if (auto error = json::as_string(json::member(state, "auto_error"))) return core::fail(std::string(*error));
  return std::optional<Value>();
}

core::Status rebase_draft(storage::Connection& conn, const Value& memo, Value& draft, std::span<const Value> current,
                          const Value& body) {
  // The client names the digest it reviewed. If the source moved on since, the draft would land on
  // content nobody has looked at, so the rebase is refused.
  const std::string digest = source_digest(current);
  if (!json::text_is(json::member(body, "rebase_source_digest"), digest))
    return core::fail("The current source changed again. Refresh before reviewing it.");
  TRY(archive_draft(conn, json::member_text(memo, "id"), draft));
  // Must run while the draft still holds its old surfaces: these blocks become the
  // `previous_draft` shown beside the new source. Their span data is dropped before storing.
  const Value state = TRY(build_editor_state(conn, memo, draft, current));
  Value blocks = state["blocks"];
  if (blocks.is_array())
    for (auto& b : blocks)
      if (b.is_object()) {
        b.erase("output_spans");
        b.erase("unmapped_candidate_ids");
      }
  draft["previous_draft"] = Value{{"source_revision", json::member(draft, "source_revision")}, {"blocks", std::move(blocks)}};
  draft["surfaces"] = Value(std::vector<Value>(current.begin(), current.end()));
  draft["source_digest"] = digest;
  draft["source_revision"] = json::member(memo, "revision");
  // Undo and redo end at a rebase. The edits themselves stay, and the next state reports them as
  // conflicts or orphans where they no longer fit.
  draft["past"] = Value::array();
  draft["future"] = Value::array();
  draft["last_group"] = "";
  return {};
}

}  // namespace redaction_editor
