#include "diagnostics/memo_id_lists.h"

namespace diagnostics {

std::vector<std::string> memo_ids_of(const shared::ChainedLists& lists) {
  std::vector<std::string> out;
  shared::for_each_chained(lists, [&](const core::json::Value& object) {
    if (auto s = core::json::as_string(core::json::member(object, "memo_id"))) out.emplace_back(*s);
    return true;
  });
  return out;
}

}  // namespace diagnostics
