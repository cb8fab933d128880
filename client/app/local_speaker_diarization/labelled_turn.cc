/*
 * Turns the float times and cluster index of a diarizer segment into a labelled turn in double
 * seconds.
 */
#include "local_speaker_diarization/labelled_turn.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace local_speaker_diarization {

std::string speaker_label(int32_t speaker_index) {
  return fmt::format("SPEAKER_{:02}", std::max(speaker_index, int32_t{0}));
}

std::optional<LabelledTurn> labelled_turn(float start, float end, int32_t speaker_index, double duration) {
  if (!std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
  // With a duration of 10, 9.5 to 10.2 becomes 9.5 to 10, while 10.1 to 10.4 collapses to 10 to 10
  // and is dropped.
  double clamped_start = std::min(std::max(static_cast<double>(start), 0.0), duration);
  double clamped_end = std::min(std::max(static_cast<double>(end), 0.0), duration);
  if (!(clamped_start < clamped_end)) return std::nullopt;
  return LabelledTurn{speaker_label(speaker_index), clamped_start, clamped_end};
}

}  // namespace local_speaker_diarization
