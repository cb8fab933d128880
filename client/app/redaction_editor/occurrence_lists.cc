/*
 * Gathers and rewrites occurrence ids in drafts and decisions, and finds edits whose block is not
 * in the given list. remap_occurrence_ids works on copies and passes both id lists of a decision
 * through remap_member; the other functions stand alone.
 */
#include "redaction_editor/occurrence_lists.h"

#include <unordered_set>

namespace redaction_editor {

using core::json::member;
using core::json::Value;

std::vector<std::pair<std::string, Value>> explicit_choice_pairs(const std::set<std::string>& ids,
                                                                const Value& draft) {
  const Value& choices = member(draft, "explicit_choices");
  std::vector<std::pair<std::string, Value>> pairs;
  // Ids without a choice are listed too, and the pairs follow the set's sorted order.
  for (const auto& id : ids) pairs.emplace_back(id, member(choices, id));
  return pairs;
}

std::vector<Value> orphan_edits(const Value& edits, std::span<const Value> blocks) {
  std::vector<Value> orphans;
  // items() on an array would give its indices as keys, so anything but an object stops here.
  if (!edits.is_object()) return orphans;
  std::unordered_set<std::string_view> block_ids;
  for (const auto& block : blocks) {
    if (auto id = core::json::as_string(member(block, "id"))) block_ids.insert(*id);
  }
  for (const auto& [key, edit] : edits.items()) {
    if (block_ids.contains(key)) continue;
    Value orphan = Value::object();
    orphan["id"] = key;
    orphan["text"] = member(edit, "text");
    orphans.push_back(std::move(orphan));
  }
  return orphans;
}

namespace {

void remap_member(Value& object, const char* key, const std::map<std::string, std::string>& remap) {
  auto it = object.find(key);
  if (it == object.end()) {
    object[key] = nullptr;
    return;
  }
  if (!it->is_array()) return;
  Value& ids = *it;
  if (!remap.empty()) {
    for (auto& id : ids) {
      if (!id.is_string()) continue;
      // Looked up once per id, without following chains: given a to b and b to c, a becomes b.
      auto mapped = remap.find(id.get_ref<const std::string&>());
      if (mapped != remap.end()) id = mapped->second;
    }
  }
  // Repeats are removed after the mapping because two ids can become one: [a, b] with a to b
  // leaves [b]. The first of them keeps its place, and comparing JSON text keeps the number 1
  // apart from the string "1".
  Value unique = Value::array();
  std::unordered_set<std::string> seen;
  for (auto& id : ids) {
    if (seen.insert(core::json::write_compact(id)).second) unique.push_back(std::move(id));
  }
  ids = std::move(unique);
}

}  // namespace

// Adds to target without clearing it, so several lists can be gathered into one set.
void collect_item_ids(std::span<const Value> items, std::unordered_set<std::string>& target) {
  for (const Value& item : items)
    if (item.is_object())
      if (auto it = item.find("id"); it != item.end() && it->is_string()) target.insert(it->get<std::string>());
}

std::vector<Value> remap_occurrence_ids(std::span<const Value> redactions,
                                        const std::map<std::string, std::string>& remap) {
  std::vector<Value> out;
  out.reserve(redactions.size());
  for (const auto& redaction : redactions) {
    Value copy = redaction;
    // A null becomes an object holding the two null members, as setting a member on it would.
    if (copy.is_null()) copy = Value::object();
    if (copy.is_object()) {
      remap_member(copy, "occurrence_ids", remap);
      remap_member(copy, "excluded_occurrence_ids", remap);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace redaction_editor
