/*
 * Derives what is shown of a memory from its stored document and from the recordings as they load
 * now, and applies review decisions to that document. build_memory_view checks the sources first
 * and gathers the memo ids that are still fresh; the fact states rest on that set, so the order
 * matters. apply_review_decision judges a request against such a view, edits its own copy of the
 * document, saves it and builds the view again. chat_memory_view filters the same view by state,
 * so both readers agree on what is current.
 */
#include "memory/view.h"

#include <set>

#include "memory/document.h"

namespace memory {

using core::json::member;
using core::json::Value;

namespace {

// Besides returning the view of one source, adds its memo id to current when the digest still
// matches. A source that cannot be loaded returns early with the reason and is not added, which
// makes its facts stale.
Value source_view_of(storage::Connection& conn, std::string_view space, const Value& entry, const Value& cache,
                     const Attribution& attribution, const MergeEvidence& evidence, std::set<std::string>& current) {
  Value view{{"memo_id", member(entry, "memo_id")}, {"date", member(entry, "date")}};
  auto loaded = load_extraction_sources(conn, space, entry);
  if (!loaded) {
    view["ready"] = false;
    view["stale"] = true;
    view["error"] = loaded.error().message;
    return view;
  }
  const std::string memo_id = core::json::member_text(entry, "memo_id");
  const std::string digest = source_digest(loaded->memo, loaded->payload_digest, attribution, evidence);
  // A set, so each other owner is listed once and in sorted order: for memo m1 with segments owned
  // by m3, m2, m3 and m1 the result is m2, m3.
  std::set<std::string> overlap;
  if (const Value& segments = member(loaded->memo, "segments"); segments.is_array() && evidence.evidence_key)
    for (const Value& segment : segments) {
      auto owner = attribution.find(evidence.evidence_key(loaded->memo, segment));
      if (owner != attribution.end() && owner->second != memo_id) overlap.insert(owner->second);
    }
  view["overlap_with"] = Value(std::vector<std::string>(overlap.begin(), overlap.end()));
  view["title"] = member(loaded->memo, "title");
  view["ready"] = true;
  const Value& merged = member(loaded->memo, "merged");
  // The type is tested first, so a missing or non-boolean member counts as false instead of
  // failing the conversion.
  view["derivative"] = merged.is_boolean() && merged.get<bool>();
  // A memo without a cache entry has no digest to compare and so counts as stale.
  const bool stale = !core::json::text_is(member(member(cache, memo_id), "digest"), digest);
  view["stale"] = stale;
  if (!stale) current.insert(memo_id);
  return view;
}

// The pointer leads into the view, which must outlive it unchanged; null means that no fact has
// the id.
const Value* find_fact_view(const Value& view, std::string_view id) {
  for (const Value& fact : view["facts"])
    if (core::json::text_is(member(fact, "id"), id)) return &fact;
  return nullptr;
}

bool state_in(const Value& fact, std::initializer_list<std::string_view> states) {
  for (std::string_view s : states)
    if (core::json::text_is(member(fact, "state"), s)) return true;
  return false;
}

// Removes the fact, the conflicts that name it in other facts, its copies in the cache and its
// override. The cached digests stay, so the sources keep their freshness. Adding the id to the
// forgotten list is left to the caller.
void drop_fact_everywhere(Value& document, const std::string& id) {
  auto drop_from = [&](Value& facts) {
    if (!facts.is_array()) return;
    Value kept = Value::array();
    // Elements are moved out, so the old array is only fit to be replaced, as happens right after
    // the loop.
    for (Value& fact : facts)
      if (!core::json::text_is(member(fact, "id"), id)) kept.push_back(std::move(fact));
    facts = std::move(kept);
  };
  drop_from(document["facts"]);
  for (Value& fact : document["facts"]) {
    if (!fact.is_object() || !fact.contains("conflicts") || !fact["conflicts"].is_array()) continue;
    Value kept = Value::array();
    for (Value& c : fact["conflicts"])
      if (!core::json::text_is(member(c, "id"), id)) kept.push_back(std::move(c));
    fact["conflicts"] = std::move(kept);
  }
  if (Value& cache = document["cache"]; cache.is_object())
    for (auto& [key, entry] : cache.items())
      if (entry.is_object() && entry.contains("facts")) drop_from(entry["facts"]);
  if (Value& overrides = document["overrides"]; overrides.is_object()) overrides.erase(id);
}

}  // namespace

Value build_memory_view(storage::Connection& conn, const Value& document, const MergeEvidence& evidence) {
  const std::string space = core::json::member_text(document, "space");
  const Value& sources = member(document, "sources");
  auto attribution = build_segment_attribution(conn, space, sources, evidence);
  // A failed attribution does not stop the view: it goes on with an empty map, which yields no
  // overlaps and also enters the digests.
  const Attribution map = attribution ? std::move(*attribution) : Attribution{};
  // Filled by source_view_of; it has to be complete before the first fact is given a state.
  std::set<std::string> current;
  Value source_views = Value::array();
  if (sources.is_array())
    for (const Value& entry : sources)
      source_views.push_back(source_view_of(conn, space, entry, member(document, "cache"), map, evidence, current));

  std::set<std::string> forgotten;
  if (const Value& f = member(document, "forgotten"); f.is_array())
    for (const Value& id : f)
      if (id.is_string()) forgotten.insert(id.get<std::string>());
  const Value& overrides = member(document, "overrides");
  Value facts = Value::array();
  if (const Value& stored = member(document, "facts"); stored.is_array())
    for (const Value& fact : stored) {
      const std::string id = core::json::member_text(fact, "id");
      if (forgotten.contains(id)) continue;
      Value view = fact;
      const Value& override_entry = member(overrides, id);
      const Value& decided = member(override_entry, "state");
      // The first match wins: stale source, then review, then confirmed. An override is therefore
      // kept but hidden while the source is stale, and shows again once the source is fresh.
      std::string state = "extracted";
      if (!current.contains(core::json::member_text(fact, "memo_id"))) state = "stale";
      else if (core::json::text_is(decided, "review")) state = "review";
      else if (core::json::text_is(decided, "confirmed")) state = "confirmed";
      // Supersession only replaces "extracted" or "confirmed". A fact B confirmed and superseded
      // by A shows "superseded" while its source is fresh, but "stale" once that source has
      // changed.
      const Value& superseded = member(override_entry, "superseded_by");
      if (superseded.is_string() && !superseded.get<std::string>().empty() &&
          (state == "extracted" || state == "confirmed"))
        state = "superseded";
      view["state"] = state;
      view["superseded_by"] = superseded;
      facts.push_back(std::move(view));
    }
  return Value{{"space", space},
               {"sources", std::move(source_views)},
               {"facts", std::move(facts)},
               {"version", member(document, "version")},
               {"status", member(document, "status")},
               {"step", member(document, "step")},
               {"error", member(document, "error")},
               {"progress", member(document, "progress")},
               {"updated_at", member(document, "updated_at")}};
}

core::Result<Value> chat_memory_view(storage::Connection& conn, std::string_view workspace_id,
                                     const MergeEvidence& evidence) {
  const Value document = TRY(load_memory_document(conn, workspace_id));
  const Value view = build_memory_view(conn, document, evidence);
  Value facts = Value::array();
  for (const Value& fact : view["facts"])
    if (state_in(fact, {"extracted", "confirmed"})) facts.push_back(fact);
  return Value{{"version", member(document, "version")}, {"facts", std::move(facts)}};
}

// The document is taken by value, so a refused decision changes neither the caller's copy nor the
// stored one. Each check comes before the edits of its action.
core::Result<Value> apply_review_decision(storage::Connection& conn, Value document, const Value& body,
                                          const MergeEvidence& evidence, const std::function<void()>& cancel_job,
                                          const core::Clock& clock) {
  // Shows the state before the decision; fact and previous point into it, so it must stay alive
  // and unmodified through the checks.
  const Value view = build_memory_view(conn, document, evidence);
  const std::string id = core::json::member_text(body, "id");
  const std::string action = core::json::member_text(body, "action");
  const Value* fact = find_fact_view(view, id);
  // Covers unknown and already forgotten ids alike, so an id is not added to the forgotten list
  // twice.
  if (!fact) return core::fail(std::string(kMemoryGone));
  if (!document["overrides"].is_object()) document["overrides"] = Value::object();
  Value& overrides = document["overrides"];
  if (action == "forget") {
    if (!document["forgotten"].is_array()) document["forgotten"] = Value::array();
    // Keeping the id, besides dropping the fact, makes build_memory_view skip it should a fact
    // with that id turn up again.
    document["forgotten"].push_back(id);
    drop_fact_everywhere(document, id);
  } else if (action == "review") {
    overrides[id] = Value{{"state", "review"}};
  } else if (action == "confirm") {
    // Only staleness prevents confirming. For a superseded fact the new override has no
    // superseded_by, so it becomes current again.
    if (state_in(*fact, {"stale"})) return core::fail(std::string(kExtractBeforeConfirm));
    overrides[id] = Value{{"state", "confirmed"}};
  } else if (action == "replace") {
    const std::string old_id = core::json::member_text(body, "old_id");
    if (!state_in(*fact, {"extracted", "confirmed"})) return core::fail(std::string(kOnlyCurrentReplaces));
    // The old fact must be among the conflicts recorded on this one; being in the view is not
    // enough.
    bool suggested = false;
    if (const Value& conflicts = member(*fact, "conflicts"); conflicts.is_array())
      for (const Value& c : conflicts) suggested = suggested || core::json::text_is(member(c, "id"), old_id);
    if (!suggested) return core::fail(std::string(kReviewConflictFirst));
    const Value* previous = find_fact_view(view, old_id);
    if (!previous) return core::fail(std::string(kPreviousUnavailable));
    if (!state_in(*previous, {"review", "extracted", "confirmed"})) return core::fail(std::string(kPreviousNotCurrent));
    // When A replaces B, B gets state "confirmed" with superseded_by "A", which the view turns
    // into "superseded", and A becomes "confirmed".
    overrides[old_id] = Value{{"state", "confirmed"}, {"superseded_by", id}};
    overrides[id] = Value{{"state", "confirmed"}};
  } else {
    return core::fail(std::string(kUnknownAction));
  }
  // Reached only by an accepted decision, so a refused one leaves a running job alone.
  if (core::json::text_is(member(document, "status"), "working")) {
    if (cancel_job) cancel_job();
    document["status"] = "cancelled";
    document["step"] = std::string(kStepReviewSaved);
  }
  TRY(save_memory_document(conn, document, clock));
  return build_memory_view(conn, document, evidence);
}

}  // namespace memory
