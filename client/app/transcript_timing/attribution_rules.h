#pragma once
// The rules that attach a speaker to a word, a run of words or a segment, each producing one
// attribution object that names the rule that decided it:
//   {state, reason, basis?, speaker?, candidates, overlap_seconds?, source_version}
// Pure functions over JSON values and turn lists; a bad input gives "unresolved" or false.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/word_coverage.h"

namespace transcript_timing {

inline constexpr std::string_view kTimelinePolicy = "exclusive-timeline-v3";

Value attribute_segments_to_speakers(const Value& segment, const Value& segments, std::span<const SpeakerTurn> turns,
                                     std::string_view attribution_version, bool stale, bool joint,
                                     const ReadingUnitIndex& index);
Value attribute_words_by_overlap(const Value& word, std::span<const SpeakerTurn> turns,
                                 std::string_view attribution_version);
std::optional<Value> merge_word_attributions(std::span<const Value* const> attributions);
std::optional<Value> merge_word_attributions(std::span<const Value> attributions);
// Writes `speaker`, `speaker_basis` and `speaker_attribution` (moved in) onto the segment and
// answers where they now lie.
struct WrittenAttribution {
  const Value& speaker;
  const Value& basis;
  const Value& attribution;
};
WrittenAttribution apply_segment_attribution(Value& segment, Value attribution, bool word_based);
// The members of the record the attribution goes to, where a caller found them already; a null
// one is looked up.
struct AttributionSlots {
  Value* speaker = nullptr;
  Value* basis = nullptr;
  Value* attribution = nullptr;
};
WrittenAttribution apply_segment_attribution(Value& segment, Value attribution, bool word_based,
                                             const AttributionSlots& slots);
// The same for a record whose `speaker_attribution` already is the one it would be given.
WrittenAttribution keep_segment_attribution(Value& segment, bool word_based, const AttributionSlots& slots);
void mark_sustained_overlap(Value& attribution, std::span<const std::pair<double, double>> regions, double start,
                            double end);
bool starts_new_reading_turn(const Value& previous, const Value& segment, std::span<const SpeakerTurn> turns,
                             bool gap_only);
// The same rule over the members it reads: whether each record's timing is "validated", the
// previous record's `end` and speaker and the next one's `start` (null when not numbers).
// `sorted_disjoint`: the turns are the runs of a speaker timeline.
bool starts_new_reading_turn(bool previous_validated, const Value& previous_end, std::string_view previous_speaker,
                             bool next_validated, const Value& next_start, std::span<const SpeakerTurn> turns,
                             bool gap_only, bool sorted_disjoint);
// Digest of [source_version, alignment, diarization, "exclusive-timeline-v3"] of a receipt.
std::string attribution_version(const Value& receipt);

struct SentenceUnitSummary {
  uint64_t parts = 0;
  uint64_t splits = 0;
  uint64_t divergent = 0;
  UnitSpeakers unit_speakers;
};

// One word list of the sentence pass: its segment, the offset of its words' bytes inside the
// segment text, the words and each word's attribution.
struct UnitWordList {
  size_t position = 0;
  size_t offset = 0;
  const Value* words = nullptr;               // array
  const std::vector<Value>* attributions = nullptr;  // one per word
};

SentenceUnitSummary sentence_unit_speakers(const ReadingUnitIndex& index, std::span<const UnitWordList> lists,
                                           std::span<const SpeakerTurn> turns);

// The same rules over a compact form of a word's attribution, for the passes over every word of
// a transcript (tens of thousands of words on every view): no JSON is built per word.
struct WordAttribution {
  bool assigned = false;
  std::string_view reason;                // one of the fixed reason texts
  std::string_view basis;                 // empty when none
  const std::string* speaker = nullptr;   // into the turn list; null when none
  std::vector<std::pair<const std::string*, double>> candidates;  // per label, in turn order
  bool operator==(const WordAttribution&) const;
};

// `sorted_disjoint`: the turns are in time order and do not overlap (the runs of a speaker
// timeline), so only the turns near the word are visited.
WordAttribution word_attribution(const WordFields& word, std::span<const SpeakerTurn> turns, bool sorted_disjoint);
Value to_value(const WordAttribution& a, std::string_view attribution_version);
std::optional<Value> merge_word_attributions(std::span<const WordAttribution* const> run,
                                             std::string_view attribution_version);

// A merged word attribution before it is JSON: a view compares it with the stored one and builds
// JSON only where they differ. to_value gives what merge_word_attributions, and then
// mark_sustained_overlap, give.
struct MergedWords {
  std::string_view basis;  // empty: none
  std::string_view reason;
  std::string_view state;
  std::string_view version;
  const std::string* speaker = nullptr;
  std::vector<std::pair<const std::string*, double>> candidates;  // in label order, then the overlap's speaker
  std::optional<double> overlap_seconds;
};
std::optional<MergedWords> merge_word_run(std::span<const WordAttribution* const> run,
                                          std::string_view attribution_version);
void mark_sustained_overlap(MergedWords& a, std::span<const std::pair<double, double>> regions, double start,
                            double end);
Value to_value(const MergedWords& a);
// Whether to_value(a) would be identical to `v`.
bool same_attribution(const MergedWords& a, const Value& v);
// keep_segment_attribution (word based) for a record whose `speaker_attribution` is to_value(a):
// its members are taken from `a` instead of being looked up again.
WrittenAttribution keep_segment_attribution(Value& segment, const MergedWords& a, const AttributionSlots& slots);
// The `speaker` and `speaker_basis` texts that keep_segment_attribution gives a record for `a`.
struct RecordSpeaker {
  std::string_view speaker;
  std::string_view basis;
};
RecordSpeaker record_speaker(const MergedWords& a);
// Makes `slot` identical to to_value(a), keeping the members and text buffers the two share: a
// record of another shape takes the roll-up straight from `a`, without a JSON copy to read.
void assign_attribution(Value& slot, const MergedWords& a);

struct CompactWordList {
  size_t position = 0;
  size_t offset = 0;
  std::span<const WordFields> words;
  std::span<const WordAttribution> attributions;
};
SentenceUnitSummary sentence_unit_speakers(const ReadingUnitIndex& index, std::span<const CompactWordList> lists,
                                           std::span<const SpeakerTurn> turns);

}  // namespace transcript_timing
