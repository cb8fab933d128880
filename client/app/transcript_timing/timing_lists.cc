/*
 * Turns JSON lists of spans and speaker turns into vectors, unfolding spans that hold earlier
 * spans and refusing turns that can't be read.
 */
#include "transcript_timing/timing_lists.h"

namespace transcript_timing {

using core::json::member;
using core::json::Value;

// Undoes one level of folding and keeps the order: an item with two aligned spans is replaced by
// those two. An item whose list is empty disappears.
std::vector<Value> expand_aligned_spans(std::span<const Value> items) {
  std::vector<Value> out;
  for (const auto& item : items) {
    const Value& spans = member(item, "aligned_spans");
    if (spans.is_array()) {
      out.insert(out.end(), spans.begin(), spans.end());
    } else {
      out.push_back(item);
    }
  }
  return out;
}

// All or nothing: one turn without a usable start, end or speaker gives nullopt, not a shorter
// list. An empty array gives an empty list, so callers can tell "no turns" from "unreadable".
std::optional<std::vector<SpeakerTurn>> read_speaker_turns(const Value& turns) {
  std::vector<SpeakerTurn> out;
  if (!turns.is_array()) return std::nullopt;
  for (const auto& turn : turns) {
    auto start = core::json::as_number(member(turn, "start"));
    auto end = core::json::as_number(member(turn, "end"));
    auto speaker = core::json::as_string(member(turn, "speaker"));
    if (!start || !end || !speaker) return std::nullopt;
    out.push_back({*start, *end, std::string(*speaker)});
  }
  return out;
}

}  // namespace transcript_timing
