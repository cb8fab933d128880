#include "recording/whisper_live/sentence_cutter.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace recording::whisper_live {
namespace {

constexpr size_t kFrame = 512;

// Feeds frames whose samples carry their own absolute position, so a cut's audio can be checked.
struct CutterRig {
  explicit CutterRig(uint64_t start = 0) : cutter(start), position(start) {}

  std::vector<SentenceCut> feed(size_t frames, float p) {
    std::vector<SentenceCut> cuts;
    for (size_t i = 0; i < frames; ++i) {
      std::vector<float> frame(kFrame);
      for (size_t k = 0; k < kFrame; ++k) frame[k] = static_cast<float>(position + k);
      position += kFrame;
      if (auto c = cutter.push(frame, p)) cuts.push_back(std::move(*c));
    }
    return cuts;
  }
  // Feeds until `total` reaches `until` (a multiple of the frame).
  std::vector<SentenceCut> feed_until(uint64_t until, float p) { return feed((until - position) / kFrame, p); }

  static void expect_audio(const SentenceCut& c, uint64_t end) {
    ASSERT_EQ(c.samples.size(), end - c.window_start);
    EXPECT_EQ(c.samples.front(), static_cast<float>(c.window_start));
    EXPECT_EQ(c.samples.back(), static_cast<float>(end - 1));
  }

  SentenceCutter cutter;
  uint64_t position;
};

TEST(SentenceCutter, SilenceEndsASentenceAfter600Ms) {
  CutterRig rig;
  EXPECT_TRUE(rig.feed_until(20480, 0.0f).empty());
  EXPECT_TRUE(rig.feed_until(30720, 0.9f).empty());
  EXPECT_TRUE(rig.feed_until(39936, 0.1f).empty());  // 18 silent frames: 9216 samples
  const auto cuts = rig.feed(1, 0.1f);               // the 19th reaches 9728
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(rig.cutter.total(), 40448u);
  EXPECT_EQ(cuts[0].reason, "silence");
  EXPECT_EQ(cuts[0].window_start, 15680u);
  EXPECT_EQ(cuts[0].speech_start, 20480u);
  EXPECT_EQ(cuts[0].speech_end, 30720u);
  CutterRig::expect_audio(cuts[0], 35520);
  EXPECT_FALSE(rig.cutter.in_speech());
  EXPECT_EQ(rig.cutter.buffered(), kCutterPad);  // only the pre-roll stays
}

TEST(SentenceCutter, ThresholdTable) {
  struct Case {
    float open;
    float inside;
    bool opens;
    bool cut_by_silence;  // 20 frames of `inside` after one opening frame
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.39f, 0.9f, false, false}, {0.4f, 0.25f, true, false}, {0.4f, 0.24f, true, true},
      {0.9f, nan, true, true},     {nan, 0.9f, false, false},
  };
  for (const auto& c : cases) {
    CutterRig rig;
    rig.feed(1, c.open);
    EXPECT_EQ(rig.cutter.in_speech(), c.opens) << c.open;
    if (!c.opens) continue;
    EXPECT_EQ(!rig.feed(20, c.inside).empty(), c.cut_by_silence) << c.inside;
  }
}

TEST(SentenceCutter, LeadingPadNeverReachesBeforeTheBuffer) {
  CutterRig rig(1000);
  rig.feed(2, 0.0f);  // 1024 samples of pre-roll only
  rig.feed(4, 0.9f);
  const auto cuts = rig.feed(19, 0.0f);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].window_start, 1000u);
  EXPECT_EQ(cuts[0].speech_start, 2024u);
  CutterRig::expect_audio(cuts[0], cuts[0].speech_end + kCutterPad);
}

TEST(SentenceCutter, LongSpeechIsCutAtTheLeastProbableFrameAndContinuesWithoutPad) {
  CutterRig rig;
  rig.feed(10, 0.0f);  // speech from 5120
  // 12 s of speech; two equally unlikely frames inside the allowed range, the later one wins, and
  // a lower one before 3 s does not count.
  std::vector<SentenceCut> cuts;
  for (size_t i = 0; i < kMaxSentence / kFrame; ++i) {
    const uint64_t at = rig.position;
    float p = 0.9f;
    if (at == 5120 + 20 * kFrame) p = 0.26f;             // before 3 s in
    if (at == 5120 + 120 * kFrame || at == 5120 + 200 * kFrame) p = 0.3f;
    auto got = rig.feed(1, p);
    cuts.insert(cuts.end(), got.begin(), got.end());
  }
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].reason, "maximum_duration");
  EXPECT_EQ(cuts[0].speech_start, 5120u);
  EXPECT_EQ(cuts[0].speech_end, 5120u + 200 * kFrame);
  EXPECT_EQ(cuts[0].window_start, 320u);
  CutterRig::expect_audio(cuts[0], cuts[0].speech_end);
  ASSERT_TRUE(rig.cutter.in_speech());
  // The continuation starts exactly at the cut.
  const auto rest = rig.feed(20, 0.0f);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].reason, "silence");
  EXPECT_EQ(rest[0].window_start, 5120u + 200 * kFrame);
  EXPECT_EQ(rest[0].speech_start, 5120u + 200 * kFrame);
  CutterRig::expect_audio(rest[0], rest[0].speech_end + kCutterPad);
}

TEST(SentenceCutter, ForcedCutWithoutCandidatesFallsBack300MsBeforeTheEnd) {
  // The first frame starts too early to be a cut point and the second too late.
  SentenceCutter cutter(0);
  EXPECT_FALSE(cutter.push(std::vector<float>(188000, 0.0f), 0.9f));
  auto cut = cutter.push(std::vector<float>(4000, 0.0f), 0.9f);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->reason, "maximum_duration");
  EXPECT_EQ(cut->speech_end, 192000u - kCutterPad);
  EXPECT_EQ(cut->samples.size(), 192000u - kCutterPad);
  EXPECT_TRUE(cutter.in_speech());  // voice goes on after the cut
  auto rest = cutter.finish();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->window_start, 192000u - kCutterPad);
  EXPECT_EQ(rest->samples.size(), kCutterPad);
}

TEST(SentenceCutter, FinishClosesTheOpenSentenceAndEmptiesTheBuffer) {
  CutterRig idle;
  idle.feed(30, 0.0f);
  EXPECT_FALSE(idle.cutter.finish());
  EXPECT_EQ(idle.cutter.buffered(), 0u);
  EXPECT_EQ(idle.cutter.audio_base(), 30u * kFrame);

  CutterRig open;
  open.feed(10, 0.0f);
  open.feed(10, 0.9f);
  open.feed(3, 0.0f);
  auto cut = open.cutter.finish();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->reason, "boundary");
  EXPECT_EQ(cut->speech_start, 5120u);
  EXPECT_EQ(cut->speech_end, 10240u);
  CutterRig::expect_audio(*cut, 23u * kFrame);  // the buffer ends before speech_end + pad
  EXPECT_FALSE(open.cutter.in_speech());
  EXPECT_EQ(open.cutter.buffered(), 0u);
  // Positions keep counting after a finish.
  open.feed(1, 0.9f);
  EXPECT_EQ(open.cutter.total(), 24u * kFrame);
}

TEST(SentenceCutter, MemoryStaysBoundedOverLongSpeech) {
  CutterRig rig;
  for (int minute = 0; minute < 3; ++minute) rig.feed(60 * 16000 / kFrame, 0.9f);
  EXPECT_LE(rig.cutter.buffered(), kMaxSentence + kCutterPad);
}

}  // namespace
}  // namespace recording::whisper_live
