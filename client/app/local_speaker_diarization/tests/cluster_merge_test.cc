// The small-cluster merge: the cases of its rule table.
#include <gtest/gtest.h>

#include "local_speaker_diarization/cluster_merge.h"

namespace {

namespace lsd = local_speaker_diarization;

// The label comes first here, but the record is filled as start, end, speaker.
lsd::SpeakerTurn turn(const char* speaker, double start, double end) { return {start, end, speaker}; }
// Speech seconds stay 0, so a large cluster in these tests can only get its size from the lengths
// of its turns.
lsd::SpeakerEmbedding evidence(const char* speaker, std::vector<float> v) { return {speaker, std::move(v), 0}; }

std::vector<std::string> labels(const std::vector<lsd::SpeakerTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.speaker);
  return out;
}

// SPEAKER_00 40 s from 0, SPEAKER_01 25 s from 50, SPEAKER_02 1.2 s at 100.
std::vector<lsd::SpeakerTurn> three_speakers() {
  // The third label falls under the 3 s limit and lies closest in time to SPEAKER_01, 25 s after
  // its end. A merge into SPEAKER_00 therefore has to come from the embeddings.
  return {turn("SPEAKER_00", 0, 40), turn("SPEAKER_01", 50, 75), turn("SPEAKER_02", 100, 101.2)};
}

TEST(ClusterMerge, ASmallClusterJoinsTheLargeOneItsVoiceIsClosestTo) {
  for (bool toward_first : {true, false}) {
    // The vector {0.9, 0.1} has a cosine of about 0.99 with {1, 0} and 0.11 with {0, 1}; the
    // second pass swaps the two.
    const auto merged = lsd::merge_small_clusters(
        three_speakers(), {evidence("SPEAKER_00", {1, 0}), evidence("SPEAKER_01", {0, 1}),
                           evidence("SPEAKER_02", toward_first ? std::vector<float>{0.9F, 0.1F} : std::vector<float>{0.1F, 0.9F})});
    EXPECT_EQ(labels(merged.turns), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", toward_first ? "SPEAKER_00" : "SPEAKER_01"}));
    EXPECT_EQ(merged.raw_cluster_count, 3U);
    EXPECT_EQ(merged.cluster_count, 2U);
  }
}

TEST(ClusterMerge, WithoutEvidenceTheNearestTurnInTimeDecidesAndATieGoesToWhoSpokeFirst) {
  const std::vector<lsd::SpeakerTurn> turns = {turn("SPEAKER_00", 0, 40), turn("SPEAKER_01", 50, 75),
                                               turn("SPEAKER_02", 78, 79)};
  // The small turn starts 3 s after SPEAKER_01 ends and 38 s after SPEAKER_00 ends.
  EXPECT_EQ(labels(lsd::merge_small_clusters(turns, {}).turns)[2], "SPEAKER_01");
  // 45..46 lies 5 s from both.
  const std::vector<lsd::SpeakerTurn> tie = {turn("SPEAKER_00", 0, 40), turn("SPEAKER_01", 51, 75), turn("SPEAKER_02", 45, 46)};
  EXPECT_EQ(labels(lsd::merge_small_clusters(tie, {}).turns)[2], "SPEAKER_00");
  // Evidence for the small label alone falls back to adjacency too.
  EXPECT_EQ(labels(lsd::merge_small_clusters(turns, {evidence("SPEAKER_02", {1, 0})}).turns)[2], "SPEAKER_01");
}

TEST(ClusterMerge, NoSmallClusterLeavesTheTurnsAsTheyAre) {
  // The labels start at 03 and are out of order on purpose: when nothing is small, they must come
  // back without renumbering.
  const std::vector<lsd::SpeakerTurn> turns = {turn("SPEAKER_03", 0, 3.0), turn("SPEAKER_01", 4, 10)};
  const auto merged = lsd::merge_small_clusters(turns, {});
  EXPECT_EQ(merged.turns, turns);
  EXPECT_EQ(merged.raw_cluster_count, 2U);
  EXPECT_EQ(merged.cluster_count, 2U);
}

TEST(ClusterMerge, WithoutALargeClusterTheLongestBecomesItAndLabelsAreRenumbered) {
  // The two turns add up to 2 s, below the limit, so the lone cluster is promoted. Nothing is
  // merged, yet SPEAKER_04 still becomes SPEAKER_00.
  const auto single = lsd::merge_small_clusters({turn("SPEAKER_04", 1, 2), turn("SPEAKER_04", 3, 4)}, {});
  EXPECT_EQ(labels(single.turns), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_00"}));
  EXPECT_EQ(single.raw_cluster_count, 1U);
  EXPECT_EQ(single.cluster_count, 1U);

  // With 1 s against 2 s, SPEAKER_02 is the longest and takes in SPEAKER_01; the survivor is then
  // renumbered to SPEAKER_00.
  const auto two = lsd::merge_small_clusters({turn("SPEAKER_01", 0, 1), turn("SPEAKER_02", 5, 7)}, {});
  EXPECT_EQ(labels(two.turns), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_00"}));
  EXPECT_EQ(two.raw_cluster_count, 2U);
  EXPECT_EQ(two.cluster_count, 1U);
}

TEST(ClusterMerge, TurnsKeepTheirOrderAndTimesAndTheFirstVoiceBecomesSpeakerZero) {
  // SPEAKER_05 has 2 + 0.5 = 2.5 s over two turns and is small, while SPEAKER_02 has 9 s. After
  // the merge the touching turns share a label but must stay four separate turns.
  const std::vector<lsd::SpeakerTurn> turns = {turn("SPEAKER_05", 0, 2), turn("SPEAKER_02", 2, 10), turn("SPEAKER_05", 10, 10.5),
                                               turn("SPEAKER_02", 11, 12)};
  const auto merged = lsd::merge_small_clusters(turns, {});
  ASSERT_EQ(merged.turns.size(), 4U);
  EXPECT_EQ(labels(merged.turns), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_00", "SPEAKER_00", "SPEAKER_00"}));
  EXPECT_EQ(merged.turns[2].start, 10);
  EXPECT_EQ(merged.turns[2].end, 10.5);
}

TEST(ClusterMerge, ExactlyThreeSecondsIsLargeAndEmptyInputGivesZeros) {
  // Both lengths are exactly 3 s, which pins the limit as inclusive.
  const auto merged = lsd::merge_small_clusters({turn("SPEAKER_00", 0, 3.0), turn("SPEAKER_01", 5, 8.0)}, {});
  EXPECT_EQ(merged.cluster_count, 2U);
  const auto empty = lsd::merge_small_clusters({}, {});
  EXPECT_TRUE(empty.turns.empty());
  EXPECT_EQ(empty.raw_cluster_count, 0U);
  EXPECT_EQ(empty.cluster_count, 0U);
}

}  // namespace
