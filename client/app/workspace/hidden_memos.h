#pragma once
// Memo lists hide internal memos unless the caller asked for all of them.
#include <vector>

#include "core/json.h"

namespace workspace {

// Removes, in place and keeping the order of the rest, every memo whose `recorder_silence`.`state`
// is exactly "filtered" or whose `reconstruction_intermediate` is the boolean true.
void drop_hidden_memos(std::vector<core::json::Value>& memos);

}  // namespace workspace
