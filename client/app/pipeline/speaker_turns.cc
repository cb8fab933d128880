/*
 * Matches labels between two diarisation outputs by the turns they cover. The spans of the wanted
 * label are collected once, then those of each label in the other output until one list is equal.
 */
#include "pipeline/speaker_turns.h"

#include <set>

#include "pipeline/turn_labels.h"

namespace pipeline {

using core::json::member;
using core::json::Value;

Value speaker_turn_spans(const Value& turns, std::string_view label) {
  Value spans = Value::array();
  if (!turns.is_array()) return spans;
  for (const auto& turn : turns) {
    auto speaker = core::json::as_string(member(turn, "speaker"));
    if (!speaker || *speaker != label) continue;
    spans.push_back(Value::array({member(turn, "start"), member(turn, "end")}));
  }
  return spans;
}

std::optional<std::string> compare_speaker_turns(const Value& output, const Value& other, std::string_view label) {
  Value wanted = speaker_turn_spans(member(output, "turns"), label);
  if (wanted.empty()) return std::nullopt;
  const Value& descriptor = member(output, "descriptor");
  // Equality by value: an integer and a float of the same value count as equal here.
  if (!descriptor.is_object() || descriptor != member(other, "descriptor")) return std::nullopt;
  const Value& other_turns = member(other, "turns");
  if (!other_turns.is_array()) return std::nullopt;

  const auto labels = speaker_labels_of_turns(other_turns.get_ref<const Value::array_t&>());
  // The set removes repeated labels and sorts them, which fixes the order of trial.
  const std::set<std::string> candidates(labels.begin(), labels.end());
  for (const auto& candidate : candidates) {
    // Count, order and values must all agree, without tolerance: [[0,2],[5,6]] matches neither
    // [[0,2]] nor [[0,2.1],[5,6]].
    if (speaker_turn_spans(other_turns, candidate) == wanted) return candidate;
  }
  return std::nullopt;
}

}  // namespace pipeline
