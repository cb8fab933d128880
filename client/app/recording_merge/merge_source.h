#pragma once
// Which memos the recording merge may offer as merge sources.
#include "core/json.h"

namespace recording_merge {

// False for a deleted memo, one still being processed, or one without segments; a memo that is
// itself a merge result qualifies only when its audio is an existing regular file at an absolute
// path.
bool is_merge_source_candidate(const core::json::Value& memo);

}  // namespace recording_merge
