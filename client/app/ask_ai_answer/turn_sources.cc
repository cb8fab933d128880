/*
 * Works on two things a turn passes around: the vector of material items and lists of indices into
 * it. Search hits become indices, the indices are filtered, counted and checked as passages, and
 * the ids cited by an answer are finally turned back into item copies. No state is kept here, so
 * the indices hold only while the item vector keeps its order. Functions that look up passages in
 * the items test each index against the vector's size first.
 */
#include "ask_ai_answer/turn_sources.h"

#include <algorithm>
#include <map>

#include "ask_ai/answer_ids.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;

namespace {

bool kind_is(const Value& item, std::string_view kind) { return json::text_is(json::member(item, "kind"), kind); }

}  // namespace

// For example, item s3 of kind transcript in recording m1 gets the view_id "m1:transcript:s3".
// This overwrites canonical_id, so it has to run before apply_aliases or the aliases are lost.
void assign_source_identities(std::vector<Value>& items) {
  for (auto& item : items) {
    // Only an object can take the keys written below, so other values are passed over.
    if (!item.is_object()) continue;
    item["canonical_id"] = json::member(item, "memo_id");
    item["view_id"] = json::member_text(item, "memo_id") + ":" + json::member_text(item, "kind") + ":" +
                      json::member_text(item, "id");
  }
}

// Keeps the order of the hits and any repeats among them. One unknown id fails the whole call
// instead of being dropped, so the result has as many entries as `hits`.
core::Result<std::vector<size_t>> hits_to_item_indices(const std::vector<std::string>& hits, const std::vector<Value>& items) {
  std::map<std::string, size_t> by_id;
  // Assignment overwrites, so if two items share an id the later index is the one returned.
  for (size_t i = 0; i < items.size(); ++i) by_id[json::member_text(items[i], "id")] = i;
  std::vector<size_t> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    auto found = by_id.find(h);
    if (found == by_id.end()) return core::fail(std::string(kUnknownSourceId));
    out.push_back(found->second);
  }
  return out;
}

std::vector<std::string> item_titles(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t = json::member_text(item, "title");
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// The smaller of n and the size keeps the end iterator in range: 3 titles with n = 50 give all 3.
std::vector<std::string> first_titles(const std::vector<std::string>& titles, size_t n) {
  return std::vector<std::string>(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(std::min(n, titles.size())));
}

// Counts distinct recordings, not items: three passages of m1 and one of m2 give 2.
size_t available_memos(const std::vector<Value>& items) {
  std::set<std::string> memos;
  for (const auto& item : items) memos.insert(json::member_text(item, "memo_id"));
  return memos.size();
}

// Follows the order of `memo_ids` and, unlike item_titles, keeps equal titles of different
// recordings. Only a recording's first item is consulted; with an empty title there, the recording
// is left out.
std::vector<std::string> selected_titles(const std::vector<std::string>& memo_ids, const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& id : memo_ids) {
    auto first = std::find_if(items.begin(), items.end(), [&](const Value& v) { return json::member_text(v, "memo_id") == id; });
    if (first == items.end()) continue;
    if (std::string t = json::member_text(*first, "title"); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Value passage_source_ids(const std::vector<size_t>& passages, const std::vector<Value>& items) {
  Value out = Value::array();
  // An index past the end is skipped, so the array can be shorter than `passages`.
  for (size_t i : passages)
    if (i < items.size()) out.push_back(json::member(items[i], "id"));
  return out;
}

size_t count_passages_of_kind(const std::vector<size_t>& passages, const std::vector<Value>& items, std::string_view kind) {
  return static_cast<size_t>(
      std::count_if(passages.begin(), passages.end(), [&](size_t i) { return i < items.size() && kind_is(items[i], kind); }));
}

// Goes by the item's "focused" flag alone and does not look at its kind.
bool has_focused_summary(const std::vector<size_t>& passages, const std::vector<Value>& items) {
  return std::any_of(passages.begin(), passages.end(),
                     [&](size_t i) { return i < items.size() && json::is_true(json::member(items[i], "focused")); });
}

bool has_focused_transcript(const std::vector<size_t>& passages, const std::vector<Value>& items, std::string_view focus_memo_id) {
  return std::any_of(passages.begin(), passages.end(), [&](size_t i) {
    return i < items.size() && json::member_text(items[i], "memo_id") == focus_memo_id && kind_is(items[i], "transcript");
  });
}

// An empty `required` is satisfied by any passages, so a turn without a focus passes.
bool required_focus_present(const std::vector<size_t>& required, const std::vector<size_t>& passages) {
  return std::all_of(required.begin(), required.end(),
                     [&](size_t i) { return std::find(passages.begin(), passages.end(), i) != passages.end(); });
}

std::set<std::string> allowed_citation_ids(const std::vector<size_t>& passages, const std::vector<Value>& items) {
  return ask_ai::collect_ids_at(items, passages);
}

// The result follows the order of the citations, not of the passages, and a citation given twice
// yields two copies. Being copies, they do not show later changes to `items`.
std::vector<Value> resolve_citations(const std::vector<std::string>& citations, const std::vector<size_t>& passages,
                                     const std::vector<Value>& items) {
  std::vector<Value> out;
  for (const auto& c : citations)
    for (size_t i : passages)
      if (i < items.size() && json::member_text(items[i], "id") == c) {
        out.push_back(items[i]);
        // Stops at the first match, so a passage listed twice is not returned twice for one
        // citation.
        break;
      }
  return out;
}

size_t count_sources_of_kind(const std::vector<Value>& resolved, std::string_view kind) {
  return static_cast<size_t>(std::count_if(resolved.begin(), resolved.end(), [&](const Value& v) { return kind_is(v, kind); }));
}

// Only canonical_id changes; memo_id and view_id go on naming the item's own recording.
void apply_aliases(std::vector<core::json::Value>& items, const std::map<std::string, std::string>& aliases) {
  for (auto& item : items)
    if (auto found = aliases.find(core::json::member_text(item, "memo_id")); found != aliases.end())
      item["canonical_id"] = found->second;
}

// Audio and image passages need their id in `admitted_ids`. The remaining passages keep their
// relative order.
void retain_admitted_passages(std::vector<size_t>& passages, const std::vector<core::json::Value>& items,
                              const std::set<std::string>& admitted_ids) {
  std::erase_if(passages, [&](size_t i) {
    // Returning false keeps the index: one without an item cannot be judged as media.
    if (i >= items.size()) return false;
    const auto& item = items[i];
    const bool media = core::json::text_is(core::json::member(item, "kind"), "audio") ||
                       core::json::text_is(core::json::member(item, "kind"), "image");
    return media && !admitted_ids.contains(core::json::member_text(item, "id"));
  });
}

}  // namespace ask_ai
