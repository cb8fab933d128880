#pragma once
// Labels and clamps the turns that local diarisation produces.
#include <cstdint>
#include <optional>
#include <string>

namespace local_speaker_diarization {

struct LabelledTurn {
  std::string speaker;
  double start = 0;
  double end = 0;
  bool operator==(const LabelledTurn&) const = default;
};

// "SPEAKER_" and the index (negative counts as 0) with at least two digits.
std::string speaker_label(int32_t speaker_index);

// The turn labelled and clamped to [0, duration]; nothing when start or end is not finite or the
// clamped turn has no length. `duration` is not negative.
std::optional<LabelledTurn> labelled_turn(float start, float end, int32_t speaker_index, double duration);

}  // namespace local_speaker_diarization
