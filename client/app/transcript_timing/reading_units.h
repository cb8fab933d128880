#pragma once
// The speaker timeline (runs of one leading speaker and stretches of overlapped speech) and the
// reading-unit index: the sentences of a whole transcript numbered across segment boundaries, so
// that a sentence split over two segments is one unit.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/overlap.h"

namespace transcript_timing {

struct SpeakerTimeline {
  std::vector<SpeakerTurn> runs;                    // time order
  std::vector<std::pair<double, double>> overlaps;  // time order, each at least 1 s
};

SpeakerTimeline speaker_timeline(std::span<const SpeakerTurn> turns);
std::vector<std::string> turns_touching(std::span<const SpeakerTurn> turns, double start, double end);

// Byte offsets just after each sentence terminator and its closing marks.
std::vector<size_t> sentence_boundaries(std::string_view text);

// Reading units are numbered from 1 up in transcript order: a set of them is a bit per number.
class UnitSet {
 public:
  void insert(uint64_t unit) {
    if (unit >= bits_.size()) bits_.resize(unit + 1);
    bits_[unit] = true;
  }
  bool contains(uint64_t unit) const { return unit < bits_.size() && bits_[unit]; }
  // Whether any unit of [first, last] is in the set.
  bool any_in(uint64_t first, uint64_t last) const {
    for (uint64_t u = first; u <= last && u < bits_.size(); ++u)
      if (bits_[u]) return true;
    return false;
  }

 private:
  std::vector<bool> bits_;
};

struct ReadingUnitIndex {
  std::vector<std::vector<size_t>> boundaries;  // per segment
  std::vector<std::vector<uint64_t>> units;     // per segment, one more than its boundaries
  std::vector<std::optional<std::string>> dominant;
  UnitSet covered;
  // Segment position of each text id (first occurrence), for record lookups.
  std::unordered_map<std::string, size_t> position_of_id;
};

// Unit number -> distinct speakers found for it, in the order found.
using UnitSpeakers = std::map<uint64_t, std::vector<std::string>>;

// `read`, when given, is read_segments of `segments`. Without `dominant` the index is built with
// `dominant` empty, for a caller that needs it only for some memos (add_dominant_speakers).
ReadingUnitIndex build_reading_unit_index(const Value& segments, std::span<const SpeakerTurn> turns,
                                          const std::vector<SegmentMembers>* read = nullptr, bool dominant = true);
void add_dominant_speakers(ReadingUnitIndex& index, const Value& segments, std::span<const SpeakerTurn> turns,
                           const std::vector<SegmentMembers>* read = nullptr);
// The unit of the piece of segment `position` that holds byte `offset`.
uint64_t unit_at_offset(const ReadingUnitIndex& index, size_t position, size_t offset);
std::pair<uint64_t, uint64_t> unit_range(const ReadingUnitIndex& index, size_t position, std::string_view text);
void mark_units_covered(ReadingUnitIndex& index, size_t position, std::string_view text);
bool units_uncovered(const ReadingUnitIndex& index, const Value& segments, size_t position);
std::optional<uint64_t> unit_at_position(const ReadingUnitIndex& index, const Value& segments, const Value& record);
std::pair<size_t, size_t> passage_range(const Value& segments, size_t position, std::span<const SpeakerTurn> turns,
                                        const ReadingUnitIndex& index);
void apply_unit_speaker(const Value& segments, size_t position, const ReadingUnitIndex& index,
                        const UnitSpeakers& unit_speakers, std::span<const SpeakerTurn> turns, Value& attribution);

// The segment's `text`, or empty.
std::string_view segment_text(const Value& segment);

}  // namespace transcript_timing
