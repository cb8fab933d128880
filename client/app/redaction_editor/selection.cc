/*
 * Turns a marked range of the source into a candidate record and gathers the same phrase from all
 * surfaces of the document. select_text compares the source digest first, because positions count
 * only against an unchanged source, and then has selection_candidate check the range. Both build
 * their records through phrase_occurrences, so the marked one can be found again in the full list.
 * A failure to load the surfaces, the plan or the equivalent ids ends the request early.
 */
#include "redaction_editor/selection.h"

#include <algorithm>

#include "core/unicode.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/export_document.h"
#include "redaction/plan.h"
#include "redaction_editor/editor_store.h"
#include "redaction_editor/equivalent_ids.h"
#include "redaction_editor/export_spans.h"
#include "shared_rules/selection_rules.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

// Every verbatim occurrence of `phrase` in one surface as a hand-chosen term, normalised.
std::vector<Value> phrase_occurrences(const Value& surface, const std::string& category, const std::string& phrase) {
  const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
  const redaction::RedactionTerm term{category, phrase};
  const auto raw = redaction::term_candidates(chars, std::span(&term, 1), "manual", "user");
  return redaction::normalize_candidates(json::member_text(surface, "key"), chars, raw);
}

}  // namespace

std::optional<Value> selection_candidate(std::span<const Value> surfaces, const Value& selection) {
  const Value& key = json::member(selection, "surface");
  const Value* surface = nullptr;
  for (const auto& s : surfaces)
    if (json::member(s, "key") == key) {
      surface = &s;
      break;
    }
  if (!surface || !json::member(*surface, "text").is_string()) return std::nullopt;
  const std::u32string chars = redaction::chars_of(json::member_text(*surface, "text"));
  const auto start = json::as_unsigned(json::member(selection, "start"));
  const auto end = json::as_unsigned(json::member(selection, "end"));
  // Bounds count characters, not bytes, and must be checked before substr. An empty or reversed
  // range, or one past the end, gives nothing; an end equal to the size is allowed.
  if (!start || !end || *start >= *end || *end > chars.size()) return std::nullopt;
  const auto category = json::as_string(json::member(selection, "category"));
  if (!category || redaction::category_group(*category).empty()) return std::nullopt;
  const std::string phrase = redaction::utf8_of(std::u32string_view(chars).substr(*start, *end - *start));
  // The phrase is searched for in the whole surface instead of building a record from the bounds,
  // so the result has the same form as any other match. If no match has exactly these bounds, the
  // result is absent.
  for (auto& c : phrase_occurrences(*surface, std::string(*category), phrase))
    if (json::as_unsigned(c["start"]) == start && json::as_unsigned(c["end"]) == end) return std::move(c);
  return std::nullopt;
}

core::Result<Value> select_text(storage::Connection& conn, const Value& memo, const Value& body) {
  // The document the editor's selectors name (a summary without a format is its TXT export, as the
  // editor's draft has it), not the review's defaults.
  const std::vector<Value> surfaces = TRY(load_source_surfaces(conn, memo, normalize_selectors(body)));
  if (!json::text_is(json::member(body, "source_digest"), source_digest(surfaces)))
    return core::fail("The original changed. Review the current source before selecting text.");
  const Value& selection = json::member(body, "selection");
  const auto candidate = selection_candidate(surfaces, selection);
  if (!candidate) return core::fail("Select a phrase inside one original block");
  const std::string phrase = json::member_text(*candidate, "text");
  // The text in the request is optional. When it is a string it must equal the source's, which
  // catches positions that were counted in another way.
  if (const Value& seen = json::member(selection, "text"); seen.is_string() && seen.get_ref<const std::string&>() != phrase)
    return core::fail("The selected text does not match its original character positions");
  // Counted in Unicode scalar values, not bytes; a phrase of exactly kSelectionMaxChars passes.
  if (core::unicode::scalar_count(phrase) > kSelectionMaxChars)
    return core::fail("Select up to 200 characters for a redaction rule. Edit longer passages in the export copy.");

  const std::string category = json::member_text(*candidate, "category");
  std::vector<Value> matches;
  for (const auto& surface : surfaces)
    for (auto& c : phrase_occurrences(surface, category, phrase)) matches.push_back(std::move(c));
  const Value plan = TRY(redaction::load_plan(conn, json::member_text(memo, "id")));
  const Value& entities = json::member(plan, "entities");
  const std::vector<Value> decisions = entities.is_array() ? entities.get<std::vector<Value>>() : std::vector<Value>{};
  const IdAliasMap aliases =
      TRY(equivalent_candidate_ids(conn, memo, normalize_selectors(body), surfaces, decisions, matches));
  // Must come before the lookup below, which searches this list, so that the selected record is
  // matched against entries that already have their equivalent ids.
  attach_equivalent_ids(matches, aliases);
  const auto selected = shared_rules::find_same_span(matches, *candidate);
  if (!selected) return core::fail("The selection no longer matches the source");
  // The count is read here, before `matches` is moved into the reply.
  Value reply{{"selected", *selected}, {"count", matches.size()}};
  reply["matches"] = std::move(matches);
  return reply;
}

}  // namespace redaction_editor
