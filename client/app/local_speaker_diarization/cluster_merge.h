#pragma once
// Folding clusters with less than 3 s of speech into larger ones ("voiceprint-then-adjacency-v1"):
// into the most similar large cluster by merge evidence, else the one that speaks closest in time;
// then every label is renumbered SPEAKER_00, SPEAKER_01, ... in order of first appearance.
#include <cstdint>
#include <vector>

#include "local_speaker_diarization/diarization_records.h"

namespace local_speaker_diarization {

inline constexpr double kSmallClusterSeconds = 3.0;

struct MergedClusters {
  std::vector<SpeakerTurn> turns;
  uint32_t raw_cluster_count = 0;
  uint32_t cluster_count = 0;
};

// Pure. `evidence`: at most one unit-scaled embedding per label (labels may have none).
MergedClusters merge_small_clusters(const std::vector<SpeakerTurn>& turns, const std::vector<SpeakerEmbedding>& evidence);

// Distinct labels of the turns.
uint32_t count_distinct_speakers(const std::vector<SpeakerTurn>& turns);

}  // namespace local_speaker_diarization
