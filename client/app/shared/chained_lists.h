#pragma once
// Several lists of JSON objects walked one after the other, in order, as if they were one list.
// A null pointer is a list that is absent; it is passed over.
#include <vector>

#include "core/json.h"

namespace shared {

using ChainedLists = std::vector<const std::vector<core::json::Value>*>;

// Calls `visit` for every element of every present list, in order; `visit` returns false to stop.
template <class Visit>
void for_each_chained(const ChainedLists& lists, Visit&& visit) {
  for (const auto* list : lists) {
    if (!list) continue;
    for (const auto& element : *list)
      if (!visit(element)) return;
  }
}

}  // namespace shared
