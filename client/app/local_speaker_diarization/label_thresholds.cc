/*
 * Looks each label up in the map once, so a label repeated in the list comes out as often as it
 * went in.
 */
#include "local_speaker_diarization/label_thresholds.h"

namespace local_speaker_diarization {

std::vector<std::string> labels_below(const std::vector<std::string>& labels,
                                      const std::map<std::string, double>& values, double threshold) {
  std::vector<std::string> out;
  for (const auto& label : labels) {
    auto it = values.find(label);
    if (it != values.end() && it->second < threshold) out.push_back(label);
  }
  return out;
}

}  // namespace local_speaker_diarization
