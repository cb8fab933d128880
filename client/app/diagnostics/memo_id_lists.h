#pragma once
// The recordings named by the records a diagnostics export plans to include.
#include <string>
#include <vector>

#include "shared/chained_lists.h"

namespace diagnostics {

// The `memo_id` texts of the objects, in order; an object whose `memo_id` is not a text is
// skipped. Empty texts and repeats stay.
std::vector<std::string> memo_ids_of(const shared::ChainedLists& lists);

}  // namespace diagnostics
