#pragma once
// How much each diarised speaker overlaps a stretch of the transcript: per interval, per segment
// and per passage of segments, the dominant speaker of such totals, the nearest speaker of an
// interval that touches no turn, and whether the speaker changes across an interval. Pure.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "transcript_timing/timing_lists.h"

namespace transcript_timing {

using core::json::Value;
// Seconds per speaker label, in byte order of the labels.
using SpeakerSeconds = std::map<std::string, double>;

// Finite times, start < end and a non-empty label.
bool turn_valid(const SpeakerTurn& t);

// Per label, the length of the union of its pieces (pieces as (start, end)).
SpeakerSeconds speaker_union_seconds(std::map<std::string, std::vector<std::pair<double, double>>> pieces);
// `sorted_disjoint`: the turns are valid, in time order and do not overlap (the runs of a speaker
// timeline), so only the turns near the interval are visited; the sums are the same.
SpeakerSeconds speaker_overlap_seconds(std::span<const SpeakerTurn> turns, double start, double end,
                                       bool sorted_disjoint = false);
SpeakerSeconds segment_speaker_overlaps(const Value& segment, std::span<const SpeakerTurn> turns,
                                        bool sorted_disjoint = false);
// Whether the turns may be taken as sorted and disjoint.
bool sorted_disjoint_turns(std::span<const SpeakerTurn> turns);
// Totals over segments first..last inclusive, skipping ineligible or untimed ones, and their
// summed duration.
std::pair<SpeakerSeconds, double> passage_speaker_totals(const Value& segments, size_t first, size_t last,
                                                         std::span<const SpeakerTurn> turns);
std::optional<std::string> dominant_speaker(const SpeakerSeconds& totals, double total_duration);
// The same rule over (label, seconds) in byte order of the labels.
std::optional<std::string_view> dominant_label(std::span<const std::pair<std::string_view, double>> totals,
                                               double total_duration);
std::optional<std::string> nearest_speaker(std::span<const SpeakerTurn> turns, double start, double end);
bool speaker_changes_across(std::span<const SpeakerTurn> turns, double start, double end);

// A segment counts as ineligible only when `recognition.summary_eligible` is the boolean false.
bool segment_eligible(const Value& segment);
std::optional<std::string> segment_dominant_speaker(const Value& segment, std::span<const SpeakerTurn> turns,
                                                    bool sorted_disjoint = false);
// How far a turn list may be taken as ordered: `time_ordered` turns are valid, in order of start
// and their ends never decrease (they may overlap); `sorted_disjoint` ones do not overlap either.
enum class TurnOrder { any, time_ordered, sorted_disjoint };
TurnOrder turn_order(std::span<const SpeakerTurn> turns);
// The same from members already read: the segment's `asr_source` and `recognition` and its interval.
std::optional<std::string> segment_dominant_speaker(const Value& asr_source, const Value& recognition,
                                                    std::optional<std::pair<double, double>> interval,
                                                    std::span<const SpeakerTurn> turns, TurnOrder order);

}  // namespace transcript_timing
