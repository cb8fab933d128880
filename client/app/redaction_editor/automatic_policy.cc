/*
 * Recomputes the automatic decisions of a draft on copies and returns the new state and decision
 * list together, so a failed run changes nothing. A run first settles which decisions are still
 * managed, then picks the candidates to protect, and only then adjusts, withdraws and creates
 * decisions. That order matters: withdrawal reads the picked ids, and creation reads the decisions
 * that withdrawal left. The managed, seen and introduced members of the state carry the outcome of
 * one run into the next.
 */
#include "redaction_editor/automatic_policy.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "redaction/automatic_groups.h"
#include "redaction/plan.h"
#include "redaction/redaction_orderings.h"
#include "redaction_editor/decision_effects.h"
#include "redaction_editor/edit_history.h"
#include "redaction_editor/export_spans.h"
#include "redaction_editor/occurrence_lists.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

// Ends are exclusive, so ranges that only touch do not overlap: 0 to 5 and 5 to 9 fail on 5 < 5.
bool same_surface_overlap(const Value& a, const Value& b) {
  if (json::member(a, "surface") != json::member(b, "surface")) return false;
  const auto as = json::as_unsigned(json::member(a, "start"));
  const auto ae = json::as_unsigned(json::member(a, "end"));
  const auto bs = json::as_unsigned(json::member(b, "start"));
  const auto be = json::as_unsigned(json::member(b, "end"));
  return as < be && bs < ae;
}

// A decision without an occurrence_ids array names nothing, which makes a managed one eligible for
// withdrawal.
bool names_any(const Value& decision, const std::unordered_set<std::string>& ids) {
  const Value& list = json::member(decision, "occurrence_ids");
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Value& id) { return id.is_string() && ids.contains(id.get<std::string>()); });
}

bool is_managed(const Value& managed, const Value& decision) {
  auto id = json::as_string(json::member(decision, "id"));
  return id && managed.contains(std::string(*id));
}

}  // namespace

core::Result<AutomaticRun> apply_automatic_policy(const Value& draft, const Value& plan, std::span<const Value> candidates,
                                                  const Value& action) {
  Value state = automatic_state(draft);
  // value_or evaluates its argument even when the action names a policy, so the stored policy must
  // be a string in either case.
  const std::string policy =
      std::string(json::as_string(json::member(action, "policy")).value_or(state["policy"].get_ref<const std::string&>()));
  if (policy != "hide" && policy != "pseudonym") return core::fail("Choose Hide or Pseudonym for automatic protection");
  const bool strategy = json::is_true(json::member(action, "strategy"));
  const bool reapply = json::is_true(json::member(action, "reapply"));

  const Value& entities = json::member(plan, "entities");
  std::vector<Value> decisions = entities.is_array() ? entities.get<std::vector<Value>>() : std::vector<Value>{};
  // An entry that fails the check drops out here, and from then on its decision counts as one of
  // the user's own.
  Value managed = Value::object();
  // Still ours only while the user left both the decision and their explicit choice alone.
  for (const auto& [id, snapshot] : state["managed"].items())
    if (auto carried = carried_explicit_choice(state, plan, decisions, id, snapshot)) managed[id] = std::move(carried->second);

  std::map<std::string, Value> baseline;
  for (const auto& [id, snapshot] : managed.items()) baseline.emplace(id, snapshot);
  // Taken before the strategy step rewrites actions, while each managed decision still equals its
  // baseline snapshot.
  const std::vector<Value> effects = decision_effects(decisions, candidates, &baseline);
  Value seen = state["seen"];
  Value introduced = state["introduced"];
  // Without strategy, a changed policy reaches only decisions created in this run; managed ones
  // keep their action unless an overlap forces hide.
  if (strategy)
    for (auto& d : decisions)
      if (is_managed(managed, d)) d["action"] = policy;

  auto was_seen = [&](const Value& id) { return std::find(seen.begin(), seen.end(), id) != seen.end(); };
  std::vector<Value> order(candidates.begin(), candidates.end());
  // The sort decides which of two nested candidates wins, because a candidate contained in an
  // already chosen one is skipped.
  redaction::sort_protected_spans(order);
  std::vector<Value> chosen;
  for (const auto& c : order) {
    if (span_contained(c, effects)) continue;
    auto cover = std::ranges::find_if(decisions, [&](const Value& d) { return redaction::decision_covers_occurrence(d, c, false); });
    if (cover != decisions.end()) {
      // A user decision settles its candidate, while a managed one lets it through even if seen,
      // because a managed decision that names no chosen candidate can be withdrawn below.
      if (!is_managed(managed, *cover)) continue;
    } else if (was_seen(json::member(c, "id")) && !reapply) {
      // Seen before and covered by nothing now, so only a reapply run may pick it again.
      continue;
    }
    if (span_contained(c, chosen)) continue;
    chosen.push_back(c);
  }
  std::unordered_set<std::string> chosen_ids;
  collect_item_ids(chosen, chosen_ids);
  std::unordered_set<std::string> overlapping;
  for (const auto& c : chosen) {
    auto id = json::as_string(json::member(c, "id"));
    if (!id) return core::fail("Invalid automatic candidate");
    // The loops visit each pair from both sides, so both partners are recorded: 0 to 6 and 4 to 9
    // overlap, and both are hidden whatever the policy.
    for (const auto& other : chosen)
      if (json::member(other, "id") != json::member(c, "id") && same_surface_overlap(c, other)) overlapping.emplace(*id);
  }
  for (auto& d : decisions)
    if (is_managed(managed, d) && names_any(d, overlapping)) d["action"] = "hide";

  std::erase_if(decisions, [&](const Value& d) {
    if (!is_managed(managed, d) || names_any(d, chosen_ids)) return false;
    // A decision that protects something a user decision also touches stays, so the user sees both.
    return !std::ranges::any_of(candidates, [&](const Value& c) {
      return redaction::decision_covers_occurrence(d, c, false) &&
             std::ranges::any_of(effects, [&](const Value& e) { return same_surface_overlap(c, e); });
    });
  });
  // Keeps managed to ids that still have a decision after the withdrawal above.
  for (auto it = managed.begin(); it != managed.end();) {
    const std::string key = it.key();
    const bool left = std::ranges::any_of(decisions, [&](const Value& d) { return json::text_is(json::member(d, "id"), key); });
    it = left ? std::next(it) : managed.erase(it);
  }

  for (const auto& c : candidates) {
    const Value& id = json::member(c, "id");
    // Read before the push, or a new candidate would look already seen and get no decision.
    // Candidates that were not chosen are marked as well, so a later run without reapply does not
    // start protecting them.
    const bool already = was_seen(id);
    if (!already) seen.push_back(id);
    if (!id.is_string() || !chosen_ids.contains(id.get<std::string>())) continue;
    if (already && !reapply) continue;
    // The decision list grows in this loop, so one created for an earlier candidate can already
    // cover this one.
    if (std::ranges::any_of(decisions, [&](const Value& d) { return redaction::decision_covers_occurrence(d, c, true); }) ||
        span_contained(c, effects))
      continue;
    const std::string text_id = id.get<std::string>();
    // The id follows from the candidate's, c1 giving auto-c1, so a repeat run arrives at the same
    // id and introduced lists it once.
    Value created{{"id", "auto-" + text_id},
                  {"category", json::member(c, "category")},
                  {"values", Value::array({json::member(c, "text")})},
                  {"action", overlapping.contains(text_id) ? std::string("hide") : policy},
                  {"replacement", ""},
                  {"pseudonym", ""},
                  {"scope", "occurrences"},
                  {"occurrence_ids", Value::array({id})}};
    managed["auto-" + text_id] = created;
    if (std::find(introduced.begin(), introduced.end(), created["id"]) == introduced.end()) introduced.push_back(created["id"]);
    decisions.push_back(std::move(created));
  }

  state["policy"] = policy;
  state["seen"] = std::move(seen);
  state["introduced"] = std::move(introduced);
  state["managed"] = std::move(managed);
  return AutomaticRun{std::move(state), std::move(decisions)};
}

std::optional<std::pair<std::string, Value>> carried_explicit_choice(const Value& state, const Value& plan,
                                                                    std::span<const Value> decisions, const std::string& id,
                                                                    const Value& remembered) {
  if (json::member(json::member(state, "intent_versions"), id) != json::member(json::member(plan, "explicit_choices"), id))
    return std::nullopt;
  // Returns the decision as it is now, not the remembered one, because the two may differ in an
  // automatic pseudonym.
  for (const auto& d : decisions)
    if (json::text_is(json::member(d, "id"), id) && redaction::same_choice_up_to_automatic_pseudonym(plan, id, remembered, d))
      return std::pair{id, d};
  return std::nullopt;
}

}  // namespace redaction_editor
