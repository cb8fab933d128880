/*
 * Checks how speaker turns are measured against a time window and how one speaker is picked from
 * the result. The overlap functions turn start, end and label into seconds per speaker, and such
 * totals are what dominant_speaker decides on. Where no turn touches the window, the neighbouring
 * turns are asked instead.
 */
#include "transcript_timing/overlap.h"

#include <gtest/gtest.h>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

// With a total of 10, 6.5 passes and 6.4 does not. The share alone is not enough: 7 against 3
// passes, 7 against 5 is refused for want of a lead.
TEST(DominantSpeaker, NeedsTwoThirdsAndAClearLead) {
  struct Case {
    double a, b;
    bool dominant;
  } cases[] = {{6.0, 4.0, false}, {7.0, 3.0, true}, {7.0, 5.0, false}, {6.5, 0, true}, {6.4, 0, false}};
  for (const auto& c : cases) {
    SpeakerSeconds totals{{"A", c.a}};
    if (c.b > 0) totals["B"] = c.b;
    EXPECT_EQ(dominant_speaker(totals, 10.0).has_value(), c.dominant) << c.a << " " << c.b;
  }
  EXPECT_FALSE(dominant_speaker({{"A", 5}}, 0));
  EXPECT_EQ(dominant_speaker({{"B", 8}, {"A", 8}}, 8), std::nullopt);  // no lead
}

TEST(SpeakerOverlapSeconds, CountsOverlappingTurnsOfOneSpeakerOnce) {
  // A's two turns share 4 to 6, so they count 10 s and not 12. B is cut at the window's end and
  // keeps 9 to 10.
  std::vector<SpeakerTurn> turns{{0, 6, "A"}, {4, 10, "A"}, {9, 12, "B"}, {2, 3, ""}};
  auto secs = speaker_overlap_seconds(turns, 0, 10);
  EXPECT_DOUBLE_EQ(secs["A"], 10.0);
  EXPECT_DOUBLE_EQ(secs["B"], 1.0);
  EXPECT_EQ(secs.count(""), 0u);
}

TEST(SpeakerOverlapSeconds, TheSortedWalkSumsExactlyAsTheUnion) {
  std::vector<SpeakerTurn> runs;
  double at = 0.3;
  for (int k = 0; k < 200; ++k) {
    const double length = 0.7 + (k * 37 % 11) * 0.913;
    runs.push_back({at, at + length, "S" + std::to_string(k * 7 % 3)});
    // Every fourth run touches the next one and the others leave 0.37 s, so touching runs have to
    // count as disjoint too.
    at += length + (k % 4 == 0 ? 0.0 : 0.37);
  }
  ASSERT_TRUE(sorted_disjoint_turns(runs));
  for (double start = 0; start < at; start += 3.71) {
    const double end = start + 9.3;
    // The doubles are compared exactly, so the two ways must agree to the last bit; adding the
    // pieces in another order could already break that.
    EXPECT_EQ(speaker_overlap_seconds(runs, start, end, true), speaker_overlap_seconds(runs, start, end)) << start;
  }
  std::vector<SpeakerTurn> overlapping{{0, 5, "A"}, {4, 6, "B"}};
  EXPECT_FALSE(sorted_disjoint_turns(overlapping));
}

TEST(SegmentSpeakerOverlaps, UsesSupportingPiecesWhenThereAreAny) {
  std::vector<SpeakerTurn> turns{{0, 5, "A"}, {5, 10, "B"}};
  // The piece from 6 to 8 lies within B's turn, so A gets nothing although the segment spans both;
  // the piece with a text start is passed over.
  auto pieces = segment_speaker_overlaps(
      j(R"({"start":0,"end":10,"asr_source":{"source_support":[{"start":6,"end":8},{"start":"x"}]}})"), turns);
  EXPECT_EQ(pieces, (SpeakerSeconds{{"B", 2.0}}));
  EXPECT_EQ(segment_speaker_overlaps(j(R"({"start":4,"end":6})"), turns), (SpeakerSeconds{{"A", 1.0}, {"B", 1.0}}));
  EXPECT_TRUE(segment_speaker_overlaps(j(R"({"start":4})"), turns).empty());
}

TEST(NearestSpeaker, SmallestGapThenCloserMidpointThenLabel) {
  std::vector<SpeakerTurn> turns{{0, 1, "A"}, {12, 13, "B"}, {5, 6, "C"}};
  EXPECT_EQ(nearest_speaker(turns, 8, 9), "C");
  // Equal gaps of 1 s: B's midpoint is nearer.
  std::vector<SpeakerTurn> equal{{0, 1, "A"}, {3, 3.5, "B"}};
  EXPECT_EQ(nearest_speaker(equal, 2, 2), "B");
  // Gaps (1 s) and midpoint distances (1.5 s) are both equal here, so the label decides and A wins
  // although it is listed second.
  std::vector<SpeakerTurn> tie{{3, 4, "B"}, {0, 1, "A"}};
  EXPECT_EQ(nearest_speaker(tie, 2, 2), "A");
  EXPECT_FALSE(nearest_speaker(std::vector<SpeakerTurn>{{1, 0, "A"}}, 0, 1));
}

TEST(SpeakerChangesAcross, TouchingTurnsOrTheNeighboursDecide) {
  std::vector<SpeakerTurn> turns{{0, 4, "A"}, {6, 9, "B"}, {9, 12, "B"}};
  EXPECT_TRUE(speaker_changes_across(turns, 3, 7));
  EXPECT_FALSE(speaker_changes_across(turns, 7, 10));
  EXPECT_TRUE(speaker_changes_across(turns, 4.5, 5.5));   // A before, B after
  EXPECT_FALSE(speaker_changes_across(turns, 12.5, 13));  // nothing after
}

}  // namespace
}  // namespace transcript_timing::test
