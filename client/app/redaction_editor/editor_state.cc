/*
 * Computes everything the editor shows from the stored draft, the memo's plan and the current
 * source, without changing the draft. The draft's own surfaces are first redacted into an
 * automatic text per block; manual edits are then laid over it and checked for protected values
 * they bring back. Next come conflicts between decisions, orphaned edits and staleness, which
 * together decide whether a preview is allowed. A failed automatic copy does not stop the work:
 * the blocks fall back to their original text and the error is reported in the state.
 */
#include "redaction_editor/editor_state.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "redaction/apply.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/plan.h"
#include "redaction_editor/automatic_policy.h"
#include "redaction_editor/blocks.h"
#include "redaction_editor/copy_scan.h"
#include "redaction_editor/decision_effects.h"
#include "redaction_editor/edit_history.h"
#include "redaction_editor/edit_origins.h"
#include "redaction_editor/editor_store.h"
#include "redaction_editor/equivalent_ids.h"
#include "redaction_editor/export_spans.h"
#include "redaction_editor/occurrence_lists.h"
#include "redaction_editor/output_spans.h"
#include "redaction_editor/selection_steps.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

std::vector<Value> state_array_of(const Value& v) { return v.is_array() ? v.get<std::vector<Value>>() : std::vector<Value>{}; }

bool state_has_id(std::span<const Value> list, const Value& id) {
  for (const auto& v : list)
    if (json::member(v, "id") == id) return true;
  return false;
}

// A source position of a block's bounds in the surface's protected text; a position strictly inside
// an applied span means the protection straddles two blocks.
core::Result<uint64_t> block_bound_in_output(uint64_t p, std::span<const Value> spans) {
  // Only spans that end at or before `p` move it, each by the difference between its output and
  // source length. With a source span 4 to 10 written as 4 to 8, position 10 maps to 8, position 4
  // stays 4, and position 7 is refused. The order of the spans does not matter.
  int64_t shift = 0;
  for (const auto& s : spans) {
    const auto start = json::as_unsigned(json::member(s, "start"));
    const auto end = json::as_unsigned(json::member(s, "end"));
    if (!start || !end) continue;
    if (*start < p && p < *end) return core::fail(std::string(kRedactionCrossesBlocks));
    if (*end > p) continue;
    const auto out_start = json::as_unsigned(json::member(s, "output_start"));
    const auto out_end = json::as_unsigned(json::member(s, "output_end"));
    if (!out_start || !out_end) continue;
    shift += (static_cast<int64_t>(*out_end) - static_cast<int64_t>(*out_start)) -
             (static_cast<int64_t>(*end) - static_cast<int64_t>(*start));
  }
  const int64_t mapped = static_cast<int64_t>(p) + shift;
  return mapped < 0 ? 0 : static_cast<uint64_t>(mapped);
}

// Result of a successful redaction: the blocks with their `automatic` text filled in, and the
// spans applied to the surfaces.
struct AutomaticCopy {
  std::vector<Value> blocks;
  std::vector<Value> applied;
  Value error;  // null or the text
};

core::Result<AutomaticCopy> build_automatic_copy(storage::Connection& conn, const Value& memo, const Value& selectors,
                                                 std::span<const Value> surfaces, std::span<const Value> decisions,
                                                 std::string_view format) {
  // Decisions are translated for this document before being applied, so callers pass them as the
  // plan holds them.
  auto translated = translate_decisions(conn, memo, selectors, surfaces, decisions);
  if (!translated) return core::fail(translated.error());
  auto applied = redaction::apply_redactions(surfaces, *translated, format);
  if (!applied) return core::fail(applied.error());
  AutomaticCopy copy;
  copy.blocks = build_blocks(surfaces, format);
  for (auto& block : copy.blocks) {
    const Value& key = json::member(block, "surface");
    // `texts` is read with the same index as `surfaces`, so the block's key is resolved to a
    // position first. The surface count serves as the not-found mark.
    size_t at = surfaces.size();
    for (size_t i = 0; i < surfaces.size(); ++i)
      if (json::member(surfaces[i], "key") == key) {
        at = i;
        break;
      }
    if (at == surfaces.size()) return core::fail(std::string(kBlockSourceUnavailable));
    std::vector<Value> spans;
    for (const auto& s : applied->spans)
      if (json::member(s, "surface") == key) spans.push_back(s);
    const uint64_t start = TRY(block_bound_in_output(json::as_unsigned(block["source_start"]).value_or(0), spans));
    const uint64_t end = TRY(block_bound_in_output(json::as_unsigned(block["source_end"]).value_or(0), spans));
    const std::u32string out = redaction::chars_of(applied->texts[at]);
    // Bounds count characters, hence the UTF-32 string. The guard keeps `substr` from throwing on
    // a start past the end, and an empty range leaves the block's automatic text empty.
    std::u32string piece;
    if (end > start && start < out.size()) piece = out.substr(start, end - start);
    block["automatic"] = redaction::utf8_of(piece);
  }
  copy.applied = std::move(applied->spans);
  return copy;
}

// Occurrences of the plan's values that a decision covers, as the review lists them.
void add_decision_occurrences(std::span<const Value> decisions, std::span<const Value> surfaces,
                              std::vector<Value>& review) {
  std::set<std::string> kept;
  for (const auto& d : decisions) {
    const std::string category = json::member_text(d, "category");
    for (const auto& s : surfaces) {
      const std::string key = json::member_text(s, "key");
      const std::u32string chars = redaction::chars_of(json::member_text(s, "text"));
      // Counts equal values in equal contexts within one surface, since the ordinal is part of the
      // occurrence id: two identical hits get 0 and 1. The count must rise before the coverage
      // test, or skipping an uncovered hit would shift the ids of those after it.
      std::map<std::tuple<std::string, std::string>, uint64_t> seen;
      for (const auto& value : redaction::item_values(d)) {
        for (const auto& [start, end] : redaction::find_all_occurrences(chars, redaction::chars_of(value))) {
          const std::string context = redaction::context_window(chars, start, end);
          const uint64_t n = seen[{value, context}]++;
          Value record{{"id", redaction::occurrence_id(key, category, value, context, n)},
                       {"surface", key},
                       {"start", start},
                       {"end", end},
                       {"text", value},
                       {"category", category}};
          if (!redaction::decision_covers_occurrence(d, record, true)) continue;
          const std::string id = record["id"].get<std::string>();
          // `kept` spans all decisions, so an occurrence reached through two of them is handled
          // once; the second test leaves out those the scan already listed.
          if (!kept.insert(id).second) continue;
          if (!state_has_id(review, record["id"])) review.push_back(std::move(record));
        }
      }
    }
  }
}

// The values the edits must not bring back, each with the category of the first choice naming it.
std::vector<std::pair<std::string, std::string>> protected_values(std::span<const Value> decisions,
                                                                  std::span<const Value> surfaces) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : decisions) {
    if (json::text_is(json::member(d, "action"), "keep")) continue;
    // A decision on values applies to every document. One on single occurrences counts only if at
    // least one of its ids belongs to these surfaces, so a choice made for another document does
    // not restrict edits here.
    bool applies = json::text_is(json::member(d, "scope"), "values");
    if (const Value& ids = json::member(d, "occurrence_ids"); !applies && ids.is_array())
      for (const auto& id : ids)
        if (id.is_string() && redaction::occurrence_in_namespaces(id.get_ref<const std::string&>(), surfaces)) {
          applies = true;
          break;
        }
    if (!applies) continue;
    const std::string category = json::member_text(d, "category");
    for (auto& v : redaction::item_values(d))
      if (std::none_of(out.begin(), out.end(), [&](const auto& p) { return p.second == v; }))
        out.emplace_back(category, std::move(v));
  }
  return out;
}

// Nothing when the edit brings back no protected value it did not inherit, else the block's error.
// A value typed again in another form the format rules find (other case, other phone separators)
// is the value brought back as much as its exact text.
std::optional<std::string> check_block_edit(const Value& block, const Value& edit,
                                            std::span<const std::pair<std::string, std::string>> values) {
  // The edit may rest on an older automatic text, so its origins are first moved onto the present
  // one. They must then hold exactly one entry per character, because the checks below index them
  // by text position.
  const Value origins = rebase_origins_to_base(json::member(edit, "base_auto"), block["automatic"], json::member(edit, "origins"));
  const std::string typed = json::member_text(edit, "text");
  const std::u32string text = redaction::chars_of(typed);
  if (!origins.is_array() || origins.size() != text.size()) return std::string(kEditHistoryMismatch);
  const std::u32string automatic = redaction::chars_of(json::text_or_empty(block["automatic"]));
  // True only for an unbroken run copied from the automatic text. A three-character match with
  // origins 5, 6, 7 passes if those characters are equal; 5, 6, 9 fails, as does a character
  // without an origin. This lets a value the automatic copy itself shows stay in the edit, while
  // the same value typed or pieced together is caught.
  auto inherited = [&](size_t start, size_t end) {
    const auto first = json::as_unsigned(origins[start]);
    bool accepted = first.has_value() && *first + (end - start) <= automatic.size();
    for (size_t i = start; accepted && i < end; ++i) {
      const auto o = json::as_unsigned(origins[i]);
      accepted = o && *o == *first + (i - start) && automatic[*o] == text[i];
    }
    return accepted;
  };
  for (const auto& [category, value] : values)
    for (const auto& [start, end] : redaction::find_all_occurrences(text, redaction::chars_of(value)))
      if (!inherited(start, end)) return fmt::format(fmt::runtime(kEditReintroduces), value);
  // Typed in another form a person reads as the same value (a phone number with dots, an address
  // with spaces around its "@").
  for (const auto& [category, value] : values)
    for (const auto& [start, end] : value_forms(category, value, text))
      if (!inherited(start, end)) return fmt::format(fmt::runtime(kEditReintroduces), value);
  // Detection has nothing to compare with when no value is protected, so the scan is skipped.
  if (values.empty()) return std::nullopt;
  auto found = redaction::detect_rule_candidates(typed, text);
  // A failing detector becomes the block's error, so an edit that could not be fully checked
  // blocks the preview.
  if (!found) return found.error().message;
  for (const auto& c : *found) {
    const auto start = json::as_unsigned(json::member(c, "start"));
    const auto end = json::as_unsigned(json::member(c, "end"));
    // Candidates with missing, empty or overlong ranges are skipped, which keeps `substr` and the
    // origin lookup within the text.
    if (!start || !end || *start >= *end || *end > text.size()) continue;
    const std::string spelled = redaction::utf8_of(text.substr(*start, *end - *start));
    const std::string category = json::member_text(c, "category");
    for (const auto& [ignored, value] : values)
      if (same_found_value(category, value, spelled) && !inherited(*start, *end))
        return fmt::format(fmt::runtime(kEditReintroduces), value);
  }
  return std::nullopt;
}

// Pairs an occurrence that a decision redacts with an overlapping effect of a different decision.
// The effect must be `kept`, unless the redacting decision is in `baseline`, in which case any
// overlapping effect of another decision counts. Pairs found more than once are listed once.
Value choice_conflicts_of(std::span<const Value> decisions, std::span<const Value> review,
                          const std::map<std::string, Value>& baseline) {
  const std::vector<Value> effects = decision_effects(decisions, review, &baseline);
  Value out = Value::array();
  for (const auto& c : review) {
    const auto c_start = json::as_unsigned(json::member(c, "start"));
    const auto c_end = json::as_unsigned(json::member(c, "end"));
    for (const auto& d : decisions) {
      if (json::text_is(json::member(d, "action"), "keep") || !redaction::decision_covers_occurrence(d, c, false)) continue;
      const Value& d_id = json::member(d, "id");
      const bool managed = d_id.is_string() && baseline.contains(d_id.get<std::string>());
      for (const auto& r : effects) {
        if (json::member(r, "entity_id") == d_id) continue;
        if (!json::text_is(json::member(r, "state"), "kept") && !managed) continue;
        if (json::member(r, "surface") != json::member(c, "surface")) continue;
        const auto r_start = json::as_unsigned(json::member(r, "start"));
        const auto r_end = json::as_unsigned(json::member(r, "end"));
        if (!c_end || !r_end) continue;
        // Ranges are half open: 3 to 7 and 7 to 9 only touch and do not conflict, while 3 to 7 and
        // 6 to 9 do.
        if (r_start && !(*r_start < *c_end)) continue;
        if (c_start && !(*c_start < *r_end)) continue;
        Value record{{"containing", c}, {"explicit", json::member(r, "candidate")}};
        if (std::find(out.begin(), out.end(), record) == out.end()) out.push_back(std::move(record));
      }
    }
  }
  return out;
}

}  // namespace

core::Result<Value> build_editor_state(storage::Connection& conn, const Value& memo, const Value& draft,
                                       std::span<const Value> current_surfaces) {
  const std::vector<Value> surfaces = state_array_of(json::member(draft, "surfaces"));
  const Value& selectors = json::member(draft, "selectors");
  const std::string format(json::as_string(json::member(selectors, "format")).value_or("txt"));
  const std::string memo_id = json::member_text(memo, "id");

  const Value plan = TRY(redaction::load_plan(conn, memo_id));
  const std::vector<Value> decisions = state_array_of(json::member(plan, "entities"));

  Value state = Value::object();
  std::vector<Value> blocks;
  std::vector<Value> applied;
  // A failure is kept as `auto_error` instead of returned, so the user can still open the document
  // and correct the choice that caused it.
  auto copy = build_automatic_copy(conn, memo, selectors, surfaces, decisions, format);
  if (copy) {
    blocks = std::move(copy->blocks);
    applied = std::move(copy->applied);
    state["auto_error"] = nullptr;
  } else {
    blocks = build_blocks(surfaces, format);
    state["auto_error"] = copy.error().message;
  }
  const bool auto_ok = copy.has_value();

  std::vector<Value> candidates = TRY(scan_export_copy(memo, surfaces, plan, draft));
  const Value cached = load_scan(conn, memo_id, selectors, surfaces);
  // Results of an earlier stored scan are added to the fresh ones, and on equal ids the fresh
  // candidate stays.
  for (const auto& c : state_array_of(json::member(cached, "candidates")))
    if (!state_has_id(candidates, json::member(c, "id"))) candidates.push_back(c);
  state["coverage"] = json::member(cached, "coverage");

  const IdAliasMap aliases = TRY(equivalent_candidate_ids(conn, memo, selectors, surfaces, decisions, candidates));
  // `translated` serves the checks on values and unresolved choices, while conflicts and inherited
  // decisions below work on the plan's own `decisions`.
  std::vector<Value> translated = remap_occurrence_ids(decisions, aliases);
  follow_other_transcript_rendering(selectors, surfaces, translated);
  attach_equivalent_ids(candidates, aliases);

  // The review list extends the candidates with occurrences found only through decisions. It feeds
  // the conflict search and is not part of the returned state.
  std::vector<Value> review = candidates;
  add_decision_occurrences(translated, surfaces, review);
  attach_equivalent_ids(review, aliases);

  // A value protected in the transcript's other rendering is protected in this one too.
  const std::vector<std::pair<std::string, std::string>> values = protected_values(translated, surfaces);
  const Value& edits = json::member(draft, "edits");
  Value errors = Value::array();
  uint64_t conflicts = 0;
  for (auto& block : blocks) {
    // Only a failed automatic copy leaves this unset, and the original text then stands in for it.
    if (!block.contains("automatic")) block["automatic"] = block["original"];
    const Value& edit = json::member(edits, json::member_text(block, "id"));
    const bool manual = edits.is_object() && edit.is_object();
    block["text"] = manual ? json::member(edit, "text") : block["automatic"];
    block["manual"] = manual;
    // The edit conflicts when either the automatic text or the block's source differs from what it
    // was made on. It stays in place until the user resolves it.
    const bool conflict =
        manual && (json::member(edit, "base_auto") != block["automatic"] || json::member(edit, "source_hash") != block["source_hash"]);
    block["conflict"] = conflict;
    if (conflict) ++conflicts;
    if (manual)
      if (auto error = check_block_edit(block, edit, values)) {
        block["error"] = *error;
        errors.push_back(*error);
      }
  }

  const std::vector<Value> orphans = edits.is_object() ? orphan_edits(edits, blocks) : std::vector<Value>{};

  const Value automatic = automatic_state(draft);
  // Holds the remembered decisions whose explicit choice the plan still carries. Entries that no
  // longer carry over are treated like any decision made by hand.
  std::map<std::string, Value> baseline;
  for (const auto& [id, remembered] : automatic["managed"].items())
    if (auto carried = carried_explicit_choice(automatic, plan, decisions, id, remembered))
      baseline.emplace(id, std::move(carried->second));
  Value choice_conflicts = choice_conflicts_of(decisions, review, baseline);

  Value inherited = Value::object();
  const std::vector<Value> plain_effects = decision_effects(decisions, candidates);
  for (const auto& c : candidates)
    if (auto covered = covering_state(plain_effects, c)) inherited[covered->first] = std::move(covered->second);

  // Compares the draft with the source as it is now. The memo's revision counts too, so a draft
  // can be stale even though its surfaces are identical.
  const std::string current_digest = source_digest(current_surfaces);
  const bool stale =
      !json::text_is(json::member(draft, "source_digest"), current_digest) || json::member(draft, "source_revision") != json::member(memo, "revision");

  // Output spans need the final block text as well as `candidates` and `applied`, so this runs
  // before those lists are moved into the state.
  for (auto& block : blocks) {
    const Value& edit = json::member(edits, json::member_text(block, "id"));
    build_output_spans(block, edit.is_object() ? &edit : nullptr, candidates, applied, auto_ok);
  }

  // Adds orphans and choice conflicts to the block conflicts counted above: one conflicting block,
  // two orphans and one choice conflict give 4. Any of them prevents a preview, as do staleness, a
  // failed automatic copy and an edit error.
  conflicts += orphans.size() + choice_conflicts.size();
  const bool can_preview = !stale && auto_ok && errors.empty() && conflicts == 0;
  state["revision"] = json::member(draft, "revision");
  state["key"] = json::member(draft, "key");
  state["source_digest"] = json::member(draft, "source_digest");
  state["source_revision"] = json::member(draft, "source_revision");
  state["selectors"] = selectors;
  state["updated_at"] = json::member(draft, "updated_at");
  state["previous_draft"] = json::member(draft, "previous_draft");
  state["current_source_digest"] = current_digest;
  state["stale"] = stale;
  state["plan_digest"] = redaction::plan_digest(plan);
  state["plan"] = plan;
  state["categories"] = redaction::category_catalog();
  state["candidates"] = std::move(candidates);
  state["blocks"] = std::move(blocks);
  state["applied"] = std::move(applied);
  state["errors"] = std::move(errors);
  state["choice_conflicts"] = std::move(choice_conflicts);
  state["orphan_blocks"] = orphans;
  state["conflict_count"] = conflicts;
  state["inherited_decisions"] = std::move(inherited);
  state["unresolved"] = redaction::stale_occurrence_choices(surfaces, translated);
  state["automatic"] = automatic;
  state["can_preview"] = can_preview;
  const Value& past = json::member(draft, "past");
  const Value& future = json::member(draft, "future");
  state["undo_count"] = past.is_array() ? past.size() : 0;
  state["redo_count"] = future.is_array() ? future.size() : 0;
  return state;
}

}  // namespace redaction_editor
