#pragma once
// Renumbering a diarisation's speakers so that SPEAKER_00 is whoever speaks first in the
// attributed transcript (spans before segments), then the next, and so on; speakers the transcript
// never names follow in order of their first turn. The attribution is run again with the new
// labels until they stop changing, at most four attributions in all.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace speaker_order {

using core::json::Value;

struct Turn {
  double start = 0;
  double end = 0;
  std::string speaker;
};

struct Embedding {
  std::string speaker;
  std::vector<float> values;
  double speech_seconds = 0;
};

// One attribution of the transcript to the turns: its attributed `segments` and `transcript_spans`
// rows, and whatever else the attribution returns (kept as it is).
struct Attribution {
  Value segments = Value::array();
  Value spans = Value::array();
  Value rest;
};
// (recording copy, turns, diarisation result JSON) -> attribution.
using Attribute = std::function<Attribution(const Value& memo, const std::vector<Turn>& turns, const Value& diarization)>;

struct SpeakerOrderOutcome {
  Attribution attribution;  // of the last pass
  uint64_t transcript_speaker_count = 0;
  uint64_t silent_cluster_count = 0;
  uint64_t rounds = 0;
  bool relabeled = false;
  bool converged = false;
};

// "SPEAKER_" and i with at least two digits.
std::string canonical_label(uint64_t i);

// Appends, depth first, every string "speaker" member inside `value` (object members in byte order).
void collect_speaker_refs(const Value& value, std::vector<std::string>& out);

// `turns`, `diarization` (its `turns` rewritten each pass) and `embeddings` leave relabelled
// consistently with the returned attribution. Never fails.
SpeakerOrderOutcome relabel_speakers_in_order(const Value& memo, std::vector<Turn>& turns, Value& diarization,
                                              std::vector<Embedding>& embeddings, const Attribute& attribute);

}  // namespace speaker_order
