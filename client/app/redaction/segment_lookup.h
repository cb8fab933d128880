#pragma once
// The segment that a pre-send redaction step names by the decimal text of its numeric id.
#include <string>
#include <vector>

#include "shared/chained_lists.h"

namespace redaction {

// The first object whose `id` is a non-negative integer whose decimal text (no sign, no leading
// zeros) equals texts[0]; a float id, a negative id or a text id never matches, and "012" matches
// nothing. With no texts: the first object whose `id` is not a non-negative integer. Null when
// no object qualifies. The pointer is into `lists`.
const core::json::Value* find_segment_by_id_text(const shared::ChainedLists& lists,
                                                 const std::vector<std::string>& texts);

}  // namespace redaction
