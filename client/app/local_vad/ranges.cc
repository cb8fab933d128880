// Speech ranges from frame probabilities: the clear-silence floor, the hysteresis rule of the
// benchmark contract, padding, merging and union. All on sample indices.
#include <algorithm>

#include "local_vad/local_vad.h"

namespace local_vad {
namespace {

// Both bounds are clamped to n, so a short last frame ends where the signal does: with n = 1000,
// frame 1 covers 512 to 1000, not 512 to 1024.
uint64_t frame_start(size_t i, uint64_t n) { return std::min<uint64_t>(kFrameSamples * i, n); }
uint64_t frame_end(size_t i, uint64_t n) { return std::min<uint64_t>(kFrameSamples * (i + 1), n); }

}  // namespace

// Consecutive frames at or above the floor form one range, with no minimum length for speech or
// silence. Probabilities 0.05, 0.2, 0.3, 0.05 over n = 2048 open at frame 1 and close at the start
// of frame 3, giving {512, 1536}.
std::vector<SampleRange> ranges_above_floor(std::span<const float> probabilities, uint64_t n) {
  std::vector<SampleRange> ranges;
  bool open = false;
  uint64_t start = 0;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    const uint64_t s = frame_start(i, n);
    if (probabilities[i] >= kFloorThreshold) {
      if (!open) {
        open = true;
        start = s;
      }
    } else if (open) {
      open = false;
      if (s > start) ranges.push_back({start, s});
    }
  }
  if (open && n > start) ranges.push_back({start, n});
  return ranges;
}

// Expects one probability per 512 samples of n, rounded up; more would put a frame's start past n
// and wrap the unsigned differences. Frames at 0.4 or more open a range, and frames from 0.25 up
// to 0.4 keep an open one going but cannot open one.
std::vector<SampleRange> hysteresis_ranges(std::span<const float> probabilities, uint64_t n) {
  std::vector<SampleRange> ranges;
  bool speech = false;
  uint64_t start = 0;
  // Start of the first frame below 0.25 since the last one at 0.4 or more. Middle-band frames
  // leave it set, so they count towards the length of the silence.
  std::optional<uint64_t> silence;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const uint64_t s = kFrameSamples * i;
    const uint64_t e = frame_end(i, n);
    if (p >= kThreshold) {
      silence.reset();
      if (!speech) {
        speech = true;
        start = s;
      }
      // The limit is exactly 1875 frames. The range is cut there, and if the next frame is also at
      // 0.4 or more it opens a new range at the same sample.
      if (e - start >= kMaxSpeechSamples) {
        ranges.push_back({start, e});
        speech = false;
      }
    } else if (p >= kNegativeThreshold) {
      if (speech && e - start >= kMaxSpeechSamples) {
        ranges.push_back({start, e});
        speech = false;
        silence.reset();
      }
    } else if (speech) {
      if (!silence) silence = s;
      if (e - start >= kMaxSpeechSamples) {
        ranges.push_back({start, e});
        speech = false;
        silence.reset();
      } else if (e - *silence >= kMinSilenceSamples) {
        if (*silence - start >= kMinSpeechSamples) ranges.push_back({start, *silence});
        speech = false;
        silence.reset();
      }
    }
  }
  // A silence still pending here was too short to close the range, so it stays inside and the
  // range runs to n.
  if (speech && n - start >= kMinSpeechSamples) ranges.push_back({start, n});
  return ranges;
}

// Needs ranges in ascending order. Padding stops at the midpoint of the gap to a neighbour, so
// padded ranges can touch but not overlap: {10000, 20000} and {24000, 30000} with n = 100000
// become {5200, 22000} and {22000, 34800}.
std::vector<SampleRange> pad_ranges(const std::vector<SampleRange>& ranges, uint64_t n) {
  std::vector<SampleRange> padded;
  padded.reserve(ranges.size());
  for (size_t k = 0; k < ranges.size(); ++k) {
    const auto& r = ranges[k];
    uint64_t start = r.start > kPadSamples ? r.start - kPadSamples : 0;
    if (k > 0) start = std::max(start, (ranges[k - 1].end + r.start) / 2);
    uint64_t end = std::min(r.end + kPadSamples, n);
    if (k + 1 < ranges.size()) end = std::min(end, (r.end + ranges[k + 1].start) / 2);
    padded.push_back({start, end});
  }
  return padded;
}

std::vector<SampleRange> merge_close_ranges(const std::vector<SampleRange>& ranges) {
  std::vector<SampleRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty()) {
      auto& kept = merged.back();
      // The end is compared with kept.start before the unsigned subtraction, which would otherwise
      // wrap. The last test covers the joined span, gap included, so close ranges stay apart when
      // joining them would exceed 960000 samples.
      if (r.start <= kept.end + kMergeGapSamples && r.end >= kept.start && r.end - kept.start <= kMaxSpeechSamples) {
        kept.end = r.end;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

std::vector<SampleRange> pad_and_merge_ranges(const std::vector<SampleRange>& ranges, uint64_t n) {
  auto merged = merge_close_ranges(pad_ranges(ranges, n));
  std::erase_if(merged, [](const SampleRange& r) { return r.end <= r.start; });
  return merged;
}

std::vector<SampleRange> union_ranges(const std::vector<SampleRange>& a, const std::vector<SampleRange>& b) {
  std::vector<SampleRange> all(a);
  all.insert(all.end(), b.begin(), b.end());
  // Sorting by start lets one pass fuse everything, since a range can then only meet the last
  // fused one. Touching ranges fuse too, and the max below keeps the longer end when one range
  // lies inside another.
  std::stable_sort(all.begin(), all.end(), [](const SampleRange& x, const SampleRange& y) { return x.start < y.start; });
  std::vector<SampleRange> fused;
  for (const auto& r : all) {
    if (!fused.empty() && r.start <= fused.back().end) {
      fused.back().end = std::max(fused.back().end, r.end);
    } else {
      fused.push_back(r);
    }
  }
  return fused;
}

std::vector<SpeechRange> to_speech_ranges(const std::vector<SampleRange>& ranges) {
  std::vector<SpeechRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    // The end must not precede the start, as the subtraction is unsigned. {8000, 24000} becomes
    // start 0.5, duration 1.0.
    out.push_back({static_cast<double>(r.start) / kSampleRate, static_cast<double>(r.end - r.start) / kSampleRate});
  }
  return out;
}

}  // namespace local_vad
