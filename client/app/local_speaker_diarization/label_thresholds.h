#pragma once
// Labels whose measure falls below a threshold, as local diarisation picks them.
#include <map>
#include <string>
#include <vector>

namespace local_speaker_diarization {

// The labels, in list order and copied, whose value in `values` is strictly less than
// `threshold`. A NaN value is never below. Every label should be a key of `values`; a label that
// is not is left out (it has no value that could be below).
std::vector<std::string> labels_below(const std::vector<std::string>& labels,
                                      const std::map<std::string, double>& values, double threshold);

}  // namespace local_speaker_diarization
