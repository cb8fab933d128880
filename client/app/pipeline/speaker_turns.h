#pragma once
// Speaker turns of diarisation outputs: the spans of one label, the twin of a label in another
// output, and the entries the speaker stage keeps for labels that have no twin.
//
// A diarisation output is a JSON object with `descriptor` (an object describing the run) and
// `turns` (objects with `speaker`, `start`, `end`).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace pipeline {

// The [start, end] pair (copies, null when missing) of every turn whose `speaker` is a string
// equal to `label`, in turn order. `turns` that is not an array gives an empty array.
core::json::Value speaker_turn_spans(const core::json::Value& turns, std::string_view label);

// The label of `other` whose turn spans equal those of `label` in `output`, position by
// position. Nothing when `label` has no turns, when the two `descriptor` members are not equal
// objects, or when no label matches. Candidates are tried in ascending byte order, so of two
// identical twins the one that sorts first wins.
std::optional<std::string> compare_speaker_turns(const core::json::Value& output,
                                                 const core::json::Value& other, std::string_view label);

}  // namespace pipeline
