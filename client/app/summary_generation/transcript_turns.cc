/*
 * Turns the request's segments into speaker lines with a map back to segment IDs, and derives the
 * item limit and the output budget. build_turns makes one pass in the given order and stops at the
 * first bad segment; the numeric functions are independent of it and fall back to bounded values
 * instead of failing.
 */
#include "summary_generation/transcript_turns.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/unicode.h"
#include "summary_generation/text_rules.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

bool marked_ineligible(const Value& source) {
  return json::member(json::member(source, "recognition"), "summary_eligible") == Value(false);
}

}  // namespace

bool all_sources_unintelligible(const Value& request) {
  const Value& sources = json::member(request, "source_segments");
  // all_of is true for an empty list, so the empty check has to come first.
  return sources.is_array() && !sources.empty() && std::all_of(sources.begin(), sources.end(), marked_ineligible);
}

// Eligibility is not looked at here: every segment passed in ends up in a line, so ineligible ones
// must be taken out beforehand.
core::Result<Turns> build_turns(const Value& request, const TurnSpeakerName& display_name) {
  const Value& segments = json::member(request, "source_segments");
  if (!segments.is_array()) return core::fail("The transcript is missing");
  const Value& names = json::member(request, "speaker_names");
  Turns turns;
  std::set<uint64_t> seen;
  // Empty until the first segment is read, which differs from a speaker of "". Neighbouring
  // segments without a speaker therefore merge with each other.
  std::optional<std::string> previous_speaker;
  uint64_t current_key = 0;
  for (const auto& segment : segments) {
    auto id = json::as_unsigned(json::member(segment, "id"));
    if (!id) return core::fail("A transcript segment has no numeric ID");
    if (!seen.insert(*id).second) return core::fail("Transcript segment IDs must be unique");
    const Value& s = json::member(segment, "speaker");
    const std::string speaker = s.is_string() ? s.get<std::string>() : "";
    const Value& t = json::member(segment, "text");
    const std::string text = line_breaks_to_spaces(uni::trim(t.is_string() ? t.get<std::string>() : ""));
    // The length includes prefix and line break and is taken before the new text is added, so a
    // merged line may end up well over 399 characters.
    if (previous_speaker && *previous_speaker == speaker && uni::scalar_count(turns.set.lines.back()) <= 399) {
      std::string& line = turns.set.lines.back();
      // The line break comes off before the text is joined and goes back after it, so each turn
      // stays one line.
      line.pop_back();
      line += ' ';
      line += text;
      line += '\n';
    } else {
      if (previous_speaker && *previous_speaker == speaker) ++turns.split_turn_count;
      const Value& given = json::member(names, speaker);
      const std::string name =
          display_name(speaker, given.is_string() ? std::optional<std::string>(given.get<std::string>()) : std::nullopt);
      turns.set.lines.push_back(format_turn_line(*id, name, text));
      current_key = *id;
    }
    // After a merge current_key is still the ID of the line's first segment, so the map leads from
    // the "[S{id}]" prefix to all segments in the line.
    turns.set.turn_map[current_key].push_back(*id);
    previous_speaker = speaker;
  }
  if (turns.set.lines.empty()) return core::fail("No transcript is available to summarize");
  return turns;
}

double latest_segment_end(const Value& segments) {
  double end = 0;
  if (segments.is_array())
    for (const auto& s : segments)
      if (const Value& e = json::member(s, "end"); e.is_number()) end = std::max(end, e.get<double>());
  return end;
}

uint64_t max_items_for(double duration) {
  const double minutes = std::max(duration / 60, 0.0);
  const double items = std::ceil(minutes / 3);
  // NaN and infinity take 12 before the cast, because converting a non-finite double to an integer
  // is undefined.
  return std::clamp<uint64_t>(std::isfinite(items) ? static_cast<uint64_t>(items) : 12, 6, 12);
}

ActionBudget action_item_budget(uint64_t window, std::optional<uint64_t> counted, uint64_t prompt_bytes, uint64_t estimate) {
  ActionBudget b;
  if (counted) {
    b.prompt_tokens = *counted;
    b.reason = "prompt_room";
  } else if ((window > prompt_bytes ? window - prompt_bytes : 0) / 64 > 64) {
    // Reached when the window exceeds the byte count by at least 4160, as the integer division by
    // 64 must give 65 or more.
    b.prompt_tokens = prompt_bytes;
    b.reason = "byte_fallback";
  } else if (estimate > 0) {
    b.prompt_tokens = estimate;
    b.reason = "window_tokens";
  } else {
    // Leaves 4160 tokens when the window is larger than that: a window of 8000 gives a prompt of
    // 3840 and, less the 64 below, a room of 4096.
    b.prompt_tokens = window > 4160 ? window - 4160 : 0;
    b.reason = "no_prompt_estimate";
  }
  // The values are unsigned, so each subtraction is guarded against wrapping round to a huge room.
  uint64_t room = window > b.prompt_tokens ? window - b.prompt_tokens : 0;
  room = room > 64 ? room - 64 : 0;
  // A full window still yields 1 token, never 0.
  b.max_tokens = std::max<uint64_t>(std::min<uint64_t>(room, 6144), 1);
  b.clamped = room < 6144;
  if (!b.clamped) b.reason = "none";
  return b;
}

}  // namespace summary_generation
