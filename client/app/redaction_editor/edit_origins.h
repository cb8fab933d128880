#pragma once
// Origins of a hand-edited block: for every character of the edit's text, the index of the
// automatic-copy character it came from, or null where the user typed or changed it. Both
// functions keep the common head and tail and give up on the middle, which is all a text diff
// can say for sure. Pure; they do not fail.
#include "core/json.h"

namespace redaction_editor {

// Origins of `new_text` after an edit of `old_text` (whose origins are `old_origins`; when that is
// not an array, the identity 0, 1, ...). Non-text texts count as empty.
core::json::Value rebase_origins_after_edit(const core::json::Value& old_text, const core::json::Value& old_origins,
                                            const core::json::Value& new_text);

// Origins carried from the old automatic copy to a new one: the common head keeps its indices,
// the common tail shifts by the length change, the rest becomes null.
core::json::Value rebase_origins_to_base(const core::json::Value& old_automatic, const core::json::Value& new_automatic,
                                         const core::json::Value& origins);

}  // namespace redaction_editor
