/*
 * Keeps the undo and redo stacks inside the draft's JSON and moves the draft, and for rule steps
 * the stored plan, between snapshots. A step takes a snapshot of the state before it, records it,
 * and after a plan write stamps it with the plan it left. Undo and redo share one routine that
 * pops an entry from one stack, pushes a mirror of the present state on the other and restores the
 * entry. The stamp is compared with the stored plan before anything is written.
 */
#include "redaction_editor/edit_history.h"

#include <map>

#include "redaction/candidates.h"
#include "redaction/plan.h"
#include "redaction_editor/selection_steps.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

Value copy_or_null(const Value& holder, std::string_view key) { return json::member(holder, key); }

Value array_or_empty(const Value& v) { return v.is_array() ? v : Value::array(); }

constexpr std::string_view kPlanMoved =
    "Other document choices changed after this rule. Undo cannot replace those newer choices; revise the current rule "
    "explicitly.";

}  // namespace

Value automatic_state(const Value& draft) {
  const Value& state = json::member(draft, "automatic");
  auto typed = [&](std::string_view key, bool object) {
    const Value& v = json::member(state, key);
    if (object) return v.is_object() ? v : Value::object();
    return v.is_array() ? v : Value::array();
  };
  // A missing or mistyped member takes its default, so a draft with no automatic state reads as
  // policy "hide" with empty collections.
  return Value{{"policy", json::as_string(json::member(state, "policy")).value_or("hide")},
               {"seen", typed("seen", false)},
               {"introduced", typed("introduced", false)},
               {"managed", typed("managed", true)},
               {"intent_versions", typed("intent_versions", true)}};
}

Value plan_projection(const Value& plan) {
  return Value{{"entities", copy_or_null(plan, "entities")}, {"custom_terms", copy_or_null(plan, "custom_terms")}};
}

std::string intent_digest(const Value& plan) {
  return redaction::sha256_hex(json::write_compact(json::member(plan, "explicit_choices")));
}

// "seen" and "introduced" are not part of the snapshot, so undo leaves them at their present
// values.
Value history_snapshot(const Value& draft, const Value& plan, bool plan_effect) {
  const Value state = automatic_state(draft);
  return Value{{"entities", copy_or_null(plan, "entities")},
               {"custom_terms", copy_or_null(plan, "custom_terms")},
               {"edits", copy_or_null(draft, "edits")},
               {"manual_candidates", copy_or_null(draft, "manual_candidates")},
               {"automatic_policy", state["policy"]},
               {"automatic_managed", state["managed"]},
               {"automatic_intent_versions", state["intent_versions"]},
               {"plan_effect", plan_effect}};
}

void record_history(Value& draft, Value entry, std::string_view group) {
  // An empty group never joins. A joining step drops its own entry, so the top of the stack stays
  // the snapshot taken before the group's first step and one undo reverts the whole run.
  const bool joins = !group.empty() && json::text_is(json::member(draft, "last_group"), group);
  if (!joins) {
    Value past = array_or_empty(json::member(draft, "past"));
    // The newest entry sits at the back and the oldest are dropped from the front: a 51st entry
    // pushes out the first, then the byte bound is applied to the compact text of what is left.
    past.push_back(std::move(entry));
    while (past.size() > kHistoryEntries) past.erase(past.begin());
    // A single entry over the byte bound stays: the newest step can always be undone.
    while (past.size() >= 2 && json::write_compact(past).size() > kHistoryBytes) past.erase(past.begin());
    draft["past"] = std::move(past);
  }
  // Emptied for a joined step too, since the redo entries lead on from a state the draft has now
  // left.
  draft["future"] = Value::array();
  draft["last_group"] = std::string(group);
}

void mark_rule_step(Value& draft, const Value& plan_after) {
  Value& past = draft["past"];
  if (!past.is_array() || past.empty()) return;
  Value& last = past.back();
  // For a grouped run this overwrites the stamp of the earlier step, so the entry expects the plan
  // as the latest step left it.
  last["expected_plan"] = plan_projection(plan_after);
  last["expected_intent_digest"] = intent_digest(plan_after);
}

core::Status undo_or_redo(storage::Connection& conn, std::string_view memo_id, Value& draft, bool undo) {
  const char* taking_name = undo ? "past" : "future";
  const char* giving_name = undo ? "future" : "past";
  // This refers into the draft, so the stack is copied below and the draft keeps its own until
  // every step that can fail has passed.
  const Value& taking_source = json::member(draft, taking_name);
  if (!taking_source.is_array() || taking_source.empty()) return core::fail("There is no edit to undo or redo");
  Value taking = taking_source;
  const Value entry = taking.back();
  taking.erase(taking.size() - 1);
  Value giving = array_or_empty(json::member(draft, giving_name));

  const Value plan = TRY(redaction::load_plan(conn, memo_id));
  const bool plan_effect = json::is_true(json::member(entry, "plan_effect"));
  if (plan_effect) {
    if (!json::strict_equal(json::member(entry, "expected_plan"), plan_projection(plan))) return core::fail(std::string(kPlanMoved));
    const Value& choices = json::member(plan, "explicit_choices");
    // An entry without a digest can only be checked for absence: it is accepted while the plan
    // holds no explicit choices and refused once it holds some.
    if (auto expected = json::as_string(json::member(entry, "expected_intent_digest"))) {
      if (*expected != intent_digest(plan)) return core::fail(std::string(kPlanMoved));
    } else if (choices.is_object() && !choices.empty()) {
      return core::fail(std::string(kPlanMoved));
    }
  }
  // Taken before the draft changes, so the mirror holds the state that the opposite step has to
  // bring back.
  Value mirror = history_snapshot(draft, plan, plan_effect);
  // The opposite step will find the plan this one is about to write, which is the entry's entities
  // and terms, so the mirror expects those and not the plan just loaded.
  mirror["expected_plan"] = plan_projection(entry);
  mirror["expected_intent_digest"] = intent_digest(plan);
  giving.push_back(std::move(mirror));

  if (plan_effect) {
    const Value& entities = json::member(entry, "entities");
    const std::map<std::string, std::string> reserved =
        entities.is_array() ? pseudonyms_by_entity(entities.get<std::vector<Value>>()) : std::map<std::string, std::string>{};
    const Value input{{"entities", json::member(entry, "entities")}, {"custom_terms", json::member(entry, "custom_terms")}};
    // The last step that can fail. The draft is first written after it, which is what leaves it
    // unchanged on an error.
    TRY(redaction::update_plan(conn, memo_id, input, reserved, std::nullopt));
  }
  draft["edits"] = json::member(entry, "edits");
  draft["manual_candidates"] = json::member(entry, "manual_candidates");
  // An entry without a text policy leaves the automatic state alone; otherwise three members are
  // replaced and the rest carried over.
  if (auto policy = json::as_string(json::member(entry, "automatic_policy"))) {
    Value state = automatic_state(draft);
    state["policy"] = std::string(*policy);
    state["managed"] = json::member(entry, "automatic_managed");
    state["intent_versions"] = json::member(entry, "automatic_intent_versions");
    draft["automatic"] = std::move(state);
  }
  draft[taking_name] = std::move(taking);
  draft[giving_name] = std::move(giving);
  // Clears the group so that the next step records its own entry and does not join the one before
  // the undo.
  draft["last_group"] = "";
  return {};
}

}  // namespace redaction_editor
