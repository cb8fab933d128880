/*
 * Finds the recordings cited in JSON records and compares them with given ids or with the
 * database. collect_memo_ids does the recursive search; the other functions build on the set it
 * fills or take such a set from the caller.
 */
#include "ask_ai/memo_references.h"

#include <vector>

#include "core/uuid.h"
#include "workspace_database/memo_queries.h"

namespace ask_ai {

namespace json = core::json;

// Only adds to ids, never clears it, so one set can gather the citations of several values.
void collect_memo_ids(const json::Value& value, std::set<std::string>& ids) {
  if (value.is_array()) {
    for (const auto& e : value) collect_memo_ids(e, ids);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {
    if (key == "memo_id" || key == "canonical_id" || key == "source_memo_id") {
      // A known member of the wrong type is skipped without an error.
      if (v.is_string()) ids.insert(v.get<std::string>());
    } else if (key == "memo_ids" || key == "source_memo_ids" || key == "merge_source_ids") {
      if (v.is_array())
        for (const auto& e : v)
          if (e.is_string()) ids.insert(e.get<std::string>());
    } else {
      collect_memo_ids(v, ids);
    }
  }
}

bool references_purged_memo(const std::set<std::string>& ids, const json::Value& value) {
  if (ids.empty()) return false;
  std::set<std::string> found;
  collect_memo_ids(value, found);
  for (const auto& id : found)
    if (ids.contains(id)) return true;
  return false;
}

// Ids that are not UUIDs are left out of the check, so a set holding only such ids, or none, gives
// true.
core::Result<bool> expand_source_memo_ids(storage::Connection& conn, const std::set<std::string>& ids) {
  std::vector<std::string> uuids;
  for (const auto& id : ids)
    if (core::Uuid::parse(id)) uuids.push_back(id);
  if (uuids.empty()) return true;
  return storage::merge_sources_present(conn, uuids);
}

// A value without merge_sources leaves the set empty and therefore passes.
core::Result<bool> memo_ids_with_merge_sources(storage::Connection& conn, const json::Value& value) {
  std::set<std::string> ids;
  if (value.is_object())
    if (auto it = value.find("merge_sources"); it != value.end()) collect_memo_ids(*it, ids);
  return expand_source_memo_ids(conn, ids);
}

bool any_item_refers_to(const ChainedLists& lists, const std::set<std::string>& item_ids,
                        const std::set<std::string>& memo_ids) {
  if (item_ids.empty() || memo_ids.empty()) return false;
  for (const auto* list : lists) {
    if (!list) continue;
    for (const auto& item : *list) {
      auto id = json::as_string(json::member(item, "id"));
      // The id and the citation must meet in the same item: a cited recording in an item outside
      // item_ids does not count.
      if (!id || !item_ids.contains(std::string(*id))) continue;
      std::set<std::string> found;
      collect_memo_ids(item, found);
      for (const auto& m : found)
        if (memo_ids.contains(m)) return true;
    }
  }
  return false;
}

}  // namespace ask_ai
