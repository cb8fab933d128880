/*
 * Walks the chained lists and compares each object's unsigned `id`, turned into text, with the
 * first given text.
 */
#include "redaction/segment_lookup.h"

namespace redaction {

namespace json = core::json;

const json::Value* find_segment_by_id_text(const shared::ChainedLists& lists,
                                           const std::vector<std::string>& texts) {
  const json::Value* found = nullptr;
  shared::for_each_chained(lists, [&](const json::Value& object) {
    auto id = json::as_unsigned(json::member(object, "id"));
    bool hit = texts.empty() ? !id.has_value() : id.has_value() && std::to_string(*id) == texts.front();
    if (hit) found = &object;
    // Returning false on a hit ends the walk, so `found` keeps the first match.
    return !hit;
  });
  return found;
}

}  // namespace redaction
