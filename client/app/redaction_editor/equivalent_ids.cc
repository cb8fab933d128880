/*
 * Carries redaction decisions from one rendering of a document to another, where the same text has
 * different occurrence ids. For a Markdown summary it renders the body with and without sources,
 * aligns the two by character and pairs the ids of matching places. For a transcript it adds the
 * ids of the places where a protected value stands in the current surfaces. translate_decisions
 * runs both steps, of which the selectors' kind lets at most one take effect.
 */
#include "redaction_editor/equivalent_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "redaction/candidates.h"
#include "redaction_editor/citation_map.h"
#include "redaction_editor/occurrence_lists.h"
#include "summaries/markdown_render.h"
#include "summaries/summary_store.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

// Occurrence id of every place of `value` in `chars`, with ordinals counted per context window.
std::vector<std::tuple<size_t, size_t, std::string>> occurrence_ids_of(std::string_view key, std::string_view category,
                                                                      const std::string& value,
                                                                      std::u32string_view chars) {
  std::vector<std::tuple<size_t, size_t, std::string>> out;
  // A window seen for the first time starts at 0, so two places with the same surroundings get
  // ordinals 0 and 1. The order of the places therefore decides their ids.
  std::map<std::string, uint64_t> ordinals;
  for (const auto& [start, end] : redaction::find_all_occurrences(chars, redaction::chars_of(value))) {
    const std::string window = redaction::context_window(chars, start, end);
    out.emplace_back(start, end, redaction::occurrence_id(key, category, value, window, ordinals[window]++));
  }
  return out;
}

}  // namespace

// The map is empty, without an error, when the document is not a Markdown summary, its body has
// changed or the renderings do not align. Keys are ids of the rendering that is not selected,
// values those of the selected one.
core::Result<IdAliasMap> equivalent_candidate_ids(storage::Connection& conn, const Value& memo, const Value& selectors,
                                                  std::span<const Value> surfaces, std::span<const Value> decisions,
                                                  std::span<const Value> candidates) {
  IdAliasMap map;
  if (!json::text_is(json::member(selectors, "kind"), "summary") || !json::text_is(json::member(selectors, "format"), "md"))
    return map;
  const Value summary =
      TRY(summaries::load_summary(conn, json::member_text(memo, "id"), json::member_text(selectors, "summary_id")));
  const std::string locale(json::as_string(json::member(selectors, "locale")).value_or("en"));
  const auto without = summaries::render_markdown_owned(summary, false, locale);
  const auto with = summaries::render_markdown_owned(summary, true, locale);
  const std::string key = fmt::format("summary:{}:body#md", json::member_text(summary, "id"));
  const bool include_sources = json::is_true(json::member(selectors, "include_sources"));

  const Value* body = nullptr;
  for (const auto& s : surfaces)
    if (json::text_is(json::member(s, "key"), key)) {
      body = &s;
      break;
    }
  // A copy made before the summary changed is left alone: its ids name other text.
  if (!body || !json::text_is(json::member(*body, "text"), include_sources ? with.body : without.body)) return map;
  const std::u32string b0 = redaction::chars_of(without.body);
  const std::u32string b1 = redaction::chars_of(with.body);
  const auto aligned = citation_position_map(b0, b1, redaction::chars_of(with.sources));
  if (!aligned) return map;

  // A set, because a value can come from both a decision and a candidate. Candidates count only on
  // this body surface; decisions add their values whatever surface they were made on.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& decision : decisions) {
    const std::string category = json::member_text(decision, "category");
    for (auto& value : redaction::item_values(decision)) pairs.emplace(category, std::move(value));
  }
  for (const auto& c : candidates) {
    const auto category = json::as_string(json::member(c, "category"));
    const auto text = json::as_string(json::member(c, "text"));
    if (json::text_is(json::member(c, "surface"), key) && category && text) pairs.emplace(*category, *text);
  }

  for (const auto& [category, value] : pairs) {
    std::map<std::pair<size_t, size_t>, std::string> cited_ids;
    for (auto& [start, end, id] : occurrence_ids_of(key, category, value, b1)) cited_ids.emplace(std::pair{start, end}, id);
    for (const auto& [start, end, plain_id] : occurrence_ids_of(key, category, value, b0)) {
      // The alignment gives the cited position of a plain one. A place split by inserted text, say
      // 10, 11, 12 going to 14, 15, 20, is not one stretch there and gets no alias. Empty places
      // are skipped too, which keeps end - 1 below from wrapping.
      bool consecutive = true;
      for (size_t i = start + 1; i < end && consecutive; ++i) consecutive = (*aligned)[i] == (*aligned)[i - 1] + 1;
      if (!consecutive || end == start) continue;
      // The end is the last character's position plus one, not the position of the next character:
      // with 10, 11, 12 going to 14, 15, 16 the place is [14, 17), even if a citation is inserted
      // at 17.
      auto it = cited_ids.find({(*aligned)[start], (*aligned)[end - 1] + 1});
      if (it == cited_ids.end() || it->second == plain_id) continue;
      if (include_sources)
        map[plain_id] = it->second;
      else
        map[it->second] = plain_id;
    }
  }
  return map;
}

void follow_other_transcript_rendering(const Value& selectors, std::span<const Value> surfaces,
                                       std::vector<Value>& decisions) {
  if (!json::text_is(json::member(selectors, "kind"), "transcript")) return;
  std::set<std::string> own;
  for (const auto& s : surfaces) own.insert(redaction::surface_namespace(json::member_text(s, "key")));
  // Namespaces of the transcript renderings that are not among these surfaces; an id shows its
  // origin by the part before its first colon.
  std::set<std::string> others;
  for (const char* family : {"transcript:txt", "transcript:srt"})
    if (const std::string ns = redaction::surface_namespace(family); !own.contains(ns)) others.insert(ns);
  for (auto& decision : decisions) {
    // Widening a keep would lift protection from places that were not chosen. Decisions with scope
    // "values" are left alone as well.
    if (json::text_is(json::member(decision, "action"), "keep") || json::text_is(json::member(decision, "scope"), "values"))
      continue;
    Value& ids = decision["occurrence_ids"];
    if (!ids.is_array()) continue;
    const bool elsewhere = std::any_of(ids.begin(), ids.end(), [&](const Value& id) {
      const auto text = json::as_string(id);
      return text && text->find(':') != std::string_view::npos && others.contains(std::string(text->substr(0, text->find(':'))));
    });
    if (!elsewhere) continue;
    const std::string category = json::member_text(decision, "category");
    // The other rendering's ids stay in the list and new ones are appended only if absent, so a
    // second run on the same surfaces changes nothing.
    for (const auto& s : surfaces) {
      const std::string key = json::member_text(s, "key");
      const std::u32string chars = redaction::chars_of(json::member_text(s, "text"));
      for (const auto& value : redaction::item_values(decision))
        for (const auto& [start, end, id] : occurrence_ids_of(key, category, value, chars))
          if (std::find(ids.begin(), ids.end(), Value(id)) == ids.end()) ids.push_back(id);
    }
  }
}

core::Result<std::vector<Value>> translate_decisions(storage::Connection& conn, const Value& memo, const Value& selectors,
                                                     std::span<const Value> surfaces, std::span<const Value> decisions) {
  // With no candidates passed, aliases cover just the decisions' own values. For a transcript the
  // map is empty, yet the remapping still removes repeats and fills in missing lists.
  const IdAliasMap map = TRY(equivalent_candidate_ids(conn, memo, selectors, surfaces, decisions, {}));
  std::vector<Value> translated = remap_occurrence_ids(decisions, map);
  follow_other_transcript_rendering(selectors, surfaces, translated);
  return translated;
}

}  // namespace redaction_editor
