#pragma once
// Speaker labels of evaluated transcript segments.
#include <string>
#include <vector>

#include "shared/chained_lists.h"

namespace evaluation {

// The non-empty `speaker` texts of the segments, in order; repeats stay. A segment whose
// `speaker` is not a text, or is the empty text, is skipped.
std::vector<std::string> nonempty_speakers(const shared::ChainedLists& segments);

}  // namespace evaluation
