/*
 * Filters a memo list in place with a single predicate; either mark is enough to drop a memo, and
 * a mark of another JSON type does not count.
 */
#include "workspace/hidden_memos.h"

#include <algorithm>

namespace workspace {

void drop_hidden_memos(std::vector<core::json::Value>& memos) {
  namespace json = core::json;
  std::erase_if(memos, [](const json::Value& memo) {
    auto state = json::as_string(json::member(json::member(memo, "recorder_silence"), "state"));
    const auto& intermediate = json::member(memo, "reconstruction_intermediate");
    return (state && *state == "filtered") || (intermediate.is_boolean() && intermediate.get<bool>());
  });
}

}  // namespace workspace
