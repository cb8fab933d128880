#pragma once
// The speaker labels of a list of diarisation turns, as the turn comparison reads them.
#include <string>
#include <vector>

#include "core/json.h"

namespace pipeline {

// The `speaker` texts of the turns in list order; a turn whose `speaker` is not a text is
// skipped. Empty texts and repeats stay.
std::vector<std::string> speaker_labels_of_turns(const std::vector<core::json::Value>& turns);

}  // namespace pipeline
