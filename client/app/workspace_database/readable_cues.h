// Subtitle cues a person can read: a transcript segment longer than a few seconds or two short
// lines is cut into several cues at sentence, clause or word boundaries (between characters where
// the script writes no spaces), each taking its share of the segment's time by its length.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace workspace {

struct ReadableCue {
  double start = 0;
  double end = 0;
  std::string text;  // one line, or two joined by a line feed
};

inline constexpr double kCueMaxSeconds = 7.0;
// Width of one subtitle line; a wide (CJK) character counts two.
inline constexpr size_t kCueLineWidth = 42;

// The cues of one segment with `start`, `end` (seconds) and `text`; an empty text, or one already
// laid out in lines, gives one cue as it stands.
std::vector<ReadableCue> readable_cues(double start, double end, const std::string& text);

}  // namespace workspace
