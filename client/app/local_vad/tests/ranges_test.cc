// Range building over recorded probability sequences: the floor rule, padding, merging, the
// hysteresis rule of the benchmark contract and the union, as tables of cases.
#include <gtest/gtest.h>

#include "local_vad/local_vad.h"

namespace {

using local_vad::SampleRange;
using Ranges = std::vector<SampleRange>;

// Probabilities from runs of (frames, probability).
std::vector<float> probs(std::initializer_list<std::pair<size_t, float>> runs) {
  std::vector<float> out;
  for (auto [frames, p] : runs) out.insert(out.end(), frames, p);
  return out;
}

constexpr uint64_t kSecond = 16000;

// A range starts at the first sample of a frame that reaches 0.1 and ends at the first sample of
// the next frame below it, or at n when no such frame follows.
TEST(VadRanges, FloorRangesEndWhereTheFirstQuietFrameBegins) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    uint64_t n;
    Ranges want;
  };
  // The value 0.1 itself counts and 0.0999 does not. Five frames would span 2560 samples, but the
  // range stops at n = 2500. In the third case frames 1 and 2 give 512 to 1536, and frame 4 gives
  // 2048 to 2560.
  const std::vector<Case> cases = {
      {"every frame speech", probs({{5, 0.1F}}), 2500, {{0, 2500}}},
      {"nothing reaches the floor", probs({{4, 0.0999F}}), 2048, {}},
      {"two runs", probs({{1, 0.0F}, {2, 0.2F}, {1, 0.05F}, {1, 0.9F}}), 2560, {{512, 1536}, {2048, 2560}}},
      {"open range ends at a short last frame", probs({{1, 0.05F}, {1, 0.3F}}), 1000, {{512, 1000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_vad::ranges_above_floor(c.probabilities, c.n), c.want) << c.name;
}

// The padding is 4800 samples on each side, cut at 0 and at n.
TEST(VadRanges, PaddingGrowsByThreeHundredMillisecondsUpToTheMidpoints) {
  struct Case {
    const char* name;
    Ranges in;
    uint64_t n;
    Ranges want;
  };
  // With ranges ending at 20000 and starting at 24000, full padding would cross (24800 against
  // 19200), so both stop at 22000 and touch without overlapping. Between 1001 and 1004 the
  // midpoint 1002.5 becomes 1002.
  const std::vector<Case> cases = {
      {"alone", {{10000, 20000}}, 100000, {{5200, 24800}}},
      {"clamped to the signal", {{1000, 99000}}, 100000, {{0, 100000}}},
      {"neighbours meet at the midpoint", {{10000, 20000}, {24000, 30000}}, 100000, {{5200, 22000}, {22000, 34800}}},
      {"midpoint rounds down", {{0, 1001}, {1004, 2000}}, 2000, {{0, 1002}, {1002, 2000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_vad::pad_ranges(c.in, c.n), c.want) << c.name;
}

TEST(VadRanges, MergingJoinsGapsUpToTwoSecondsUnlessTheJoinPassesSixtySeconds) {
  struct Case {
    const char* name;
    Ranges in;
    uint64_t n;
    Ranges want;
  };
  // The signal is far longer than the ranges, so the cut at its end plays no part in these cases.
  const uint64_t n = 200 * kSecond;
  // The gap is measured after padding. In the last case it is only 0.4 s, but the joined range
  // would run from 0.7 s to 82.3 s, which is 81.6 s and too long, so the two stay apart.
  const std::vector<Case> cases = {
      // Padding narrows a 2.5 s gap to 1.9 s (within 2 s) and a 3 s one to 2.4 s.
      {"bursts 2.5 s apart", {{10 * kSecond, 11 * kSecond}, {13 * kSecond + 8000, 15 * kSecond}}, n,
       {{10 * kSecond - 4800, 15 * kSecond + 4800}}},
      {"bursts 3 s apart", {{10 * kSecond, 11 * kSecond}, {14 * kSecond, 15 * kSecond}}, n,
       {{10 * kSecond - 4800, 11 * kSecond + 4800}, {14 * kSecond - 4800, 15 * kSecond + 4800}}},
      {"two 40 s ranges 1 s apart", {{kSecond, 41 * kSecond}, {42 * kSecond, 82 * kSecond}}, n,
       {{kSecond - 4800, 41 * kSecond + 4800}, {42 * kSecond - 4800, 82 * kSecond + 4800}}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_vad::pad_and_merge_ranges(c.in, c.n), c.want) << c.name;
  // Joining exactly to the limit is allowed.
  EXPECT_EQ(local_vad::merge_close_ranges({{0, 500000}, {510000, 960000}}), (Ranges{{0, 960000}}));
  // The gap of 10000 samples would allow the join; the single sample over 960000 is what prevents
  // it.
  EXPECT_EQ(local_vad::merge_close_ranges({{0, 500000}, {510000, 960001}}), (Ranges{{0, 500000}, {510000, 960001}}));
}

// Speech starts at 0.4 and is only put in doubt below 0.25. Its end is placed where the quiet
// began, once that quiet has lasted 8000 samples, and not where the wait ran out.
TEST(VadRanges, HysteresisKeepsSpeechThroughShortDipsAndDropsShortBursts) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    uint64_t n;
    Ranges want;
  };
  // In the case where the mark is cleared, 10 quiet frames (5120 samples) are too few to end
  // speech, and the 0.5 frame starts the count anew. The 26 quiet frames after it do end it, at
  // frame 21; with the old mark kept, the end would fall at frame 10. Speech still open at the end
  // of the signal closes at n and must meet the same minimum length.
  const std::vector<Case> cases = {
      // 100 ms of speech (4 frames = 2048 samples) is under the 150 ms minimum.
      {"short burst dropped", probs({{4, 0.9F}, {30, 0.0F}}), 34 * 512, {}},
      {"burst ends at the silence mark", probs({{10, 0.9F}, {20, 0.1F}}), 30 * 512, {{0, 10 * 512}}},
      // 15 quiet frames (7680 samples) are under the 500 ms of silence that ends speech.
      {"short dip bridged", probs({{10, 0.9F}, {15, 0.1F}, {10, 0.9F}, {20, 0.0F}}), 55 * 512, {{0, 35 * 512}}},
      {"between the thresholds speech goes on", probs({{10, 0.9F}, {40, 0.3F}, {20, 0.0F}}), 70 * 512,
       {{0, 50 * 512}}},
      {"between the thresholds speech does not start", probs({{40, 0.39F}}), 40 * 512, {}},
      {"a dip clears the mark when speech returns", probs({{10, 0.9F}, {10, 0.1F}, {1, 0.5F}, {10, 0.1F}, {16, 0.0F}}),
       47 * 512, {{0, 21 * 512}}},
      {"speech to the end", probs({{2, 0.0F}, {10, 0.5F}}), 12 * 512 - 100, {{1024, 12 * 512 - 100}}},
      {"too short at the end", probs({{2, 0.0F}, {4, 0.5F}}), 6 * 512, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_vad::hysteresis_ranges(c.probabilities, c.n), c.want) << c.name;
}

TEST(VadRanges, HysteresisCutsSpeechAtSixtySeconds) {
  // 1875 frames are exactly 960000 samples; speech goes on after the cut as a new range.
  const auto p = probs({{2000, 0.9F}, {20, 0.0F}});
  const uint64_t n = 2020 * 512;
  // The two ranges touch at 960000 and stay separate, since fusing them would undo the cut. The
  // second holds the remaining 125 frames, 64000 samples or 4 s.
  EXPECT_EQ(local_vad::hysteresis_ranges(p, n), (Ranges{{0, 960000}, {960000, 2000 * 512}}));
}

TEST(VadRanges, UnionFusesOverlappingAndTouchingRanges) {
  // The ranges of both lists are taken together: 0 to 100 overlaps 50 to 200, which touches 200 to
  // 300, so the three become one. The gaps from 300 to 500 and from 600 to 700 remain.
  EXPECT_EQ(local_vad::union_ranges({{0, 100}, {500, 600}}, {{50, 200}, {200, 300}, {700, 800}}),
            (Ranges{{0, 300}, {500, 600}, {700, 800}}));
  EXPECT_EQ(local_vad::union_ranges({}, {{5, 6}}), (Ranges{{5, 6}}));
}

TEST(VadRanges, SpeechRangesAreInSeconds) {
  // The second number is a duration, not an end: 8000 / 16000 = 0.5 s for the start and (24000 -
  // 8000) / 16000 = 1.0 s for the length.
  EXPECT_EQ(local_vad::to_speech_ranges({{8000, 24000}}), (std::vector<local_vad::SpeechRange>{{0.5, 1.0}}));
}

}  // namespace
