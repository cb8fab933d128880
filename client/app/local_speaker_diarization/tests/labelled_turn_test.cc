/*
 * Pins how a raw segment becomes a labelled turn: the speaker index is formatted into a name, the
 * bounds are clamped to the audio length, and a segment with nothing left yields no turn.
 */
#include "local_speaker_diarization/labelled_turn.h"

#include <limits>

#include <gtest/gtest.h>

namespace local_speaker_diarization {
namespace {

TEST(SpeakerLabel, PadsToTwoDigitsAndFloorsNegatives) {
  EXPECT_EQ(speaker_label(0), "SPEAKER_00");
  EXPECT_EQ(speaker_label(7), "SPEAKER_07");
  EXPECT_EQ(speaker_label(123), "SPEAKER_123");
  EXPECT_EQ(speaker_label(-4), "SPEAKER_00");
}

TEST(LabelledTurn, ClampsToTheAudioAndDropsEmptyTurns) {
  using T = LabelledTurn;
  EXPECT_EQ(labelled_turn(-1.0f, 3.0f, 1, 10), (T{"SPEAKER_01", 0, 3}));
  EXPECT_EQ(labelled_turn(8.0f, 14.0f, 2, 10), (T{"SPEAKER_02", 8, 10}));
  EXPECT_EQ(labelled_turn(1.5f, 2.25f, 0, 10), (T{"SPEAKER_00", 1.5, 2.25}));
  EXPECT_FALSE(labelled_turn(12.0f, 14.0f, 0, 10));  // wholly past the end
  EXPECT_FALSE(labelled_turn(3.0f, 3.0f, 0, 10));
  EXPECT_FALSE(labelled_turn(4.0f, 3.0f, 0, 10));
  // A NaN or infinite bound is refused rather than clamped, so an infinite end does not become the
  // 10 second end that 14 became above.
  EXPECT_FALSE(labelled_turn(std::numeric_limits<float>::quiet_NaN(), 3.0f, 0, 10));
  EXPECT_FALSE(labelled_turn(0.0f, std::numeric_limits<float>::infinity(), 0, 10));
  EXPECT_FALSE(labelled_turn(0.0f, 1.0f, 0, 0));
}

}  // namespace
}  // namespace local_speaker_diarization
