/*
 * Gathers the texts in one pass; a skipped turn leaves no gap, so positions can shift.
 */
#include "pipeline/turn_labels.h"

namespace pipeline {

std::vector<std::string> speaker_labels_of_turns(const std::vector<core::json::Value>& turns) {
  std::vector<std::string> out;
  for (const auto& turn : turns)
    if (auto s = core::json::as_string(core::json::member(turn, "speaker"))) out.emplace_back(*s);
  return out;
}

}  // namespace pipeline
