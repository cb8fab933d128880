/*
 * Tests a table of resampling windows, the dropping of unwanted transcript segments, and the
 * conversion and clipping of speech ranges. The window and range tests call plain functions and
 * share no state. The discard tests go through a fixture: one call changes its segments and
 * diagnostics in place, and the journal captured beside them tells why each segment went.
 */
#include "recording/sample_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "batch_asr/speech_ranges.h"
#include "core/journal.h"
#include "recording/whisper_live/discarded_segments.h"
#include "runtime_journal/field_rules.h"

namespace recording {
namespace {

using Json = nlohmann::json;

TEST(SampleWindows, EveryPhaseSumsToOneAndPhaseZeroIsSymmetricAroundItsCentre) {
  // The second cutoff is 0.45 * 16000 / 48000 = 0.15, the value resampling_cutoff gives for going
  // from 48000 to 16000.
  for (double cutoff : {0.45, 0.45 * 16000.0 / 48000.0}) {
    const auto table = build_sample_windows(cutoff, 0, kKernelPhases);
    ASSERT_EQ(table.size(), 1024u);
    for (const auto& phase : table) {
      ASSERT_EQ(phase.size(), 96u);
      // Weights that sum to one keep a constant signal at its level, whichever phase is applied.
      EXPECT_NEAR(std::accumulate(phase.begin(), phase.end(), 0.0), 1.0, 1e-12);
    }
    const auto& p0 = table[0];  // tap n sits at index n + 47
    // Indices 0 to 95 hold taps -47 to 48, so the pairs run from 46 and 48 out to 0 and 94. Tap 48
    // has no partner, which is why index 95 has to be zero for the phase to be symmetric.
    for (int n = 1; n <= 47; ++n) EXPECT_NEAR(p0[47 + n], p0[47 - n], 1e-15) << n;
    EXPECT_NEAR(p0[95], 0.0, 1e-18);
    EXPECT_EQ(std::max_element(p0.begin(), p0.end()) - p0.begin(), 47);
  }
  // The phase range is half-open: 5 to 5 is empty, and 10 to 12 gives phases 10 and 11, equal to
  // the same rows of the full table.
  EXPECT_TRUE(build_sample_windows(0.45, 5, 5).empty());
  EXPECT_EQ(build_sample_windows(0.45, 10, 12).size(), 2u);
  EXPECT_EQ(build_sample_windows(0.45, 10, 12)[0], build_sample_windows(0.45, 0, 1024)[10]);
  EXPECT_DOUBLE_EQ(resampling_cutoff(48000, 16000), 0.15);
  // Going up in rate leaves the cutoff at 0.45; the ratio 16000 / 8000 does not raise it.
  EXPECT_DOUBLE_EQ(resampling_cutoff(8000, 16000), 0.45);
}

class DiscardTest : public ::testing::Test {
 protected:
  void run(bool loop_anomaly) {
    whisper_live::drop_discarded_segments(segments_, diagnostics_, loop_anomaly, "b7e1c5a0-4f3d-4c2a-9e8b-1a2b3c4d5e6f", "6fa459ea-ee8a-4ca4-894e-db77e160355e", judge_);
  }
  std::vector<std::string> journaled_reasons() {
    std::vector<std::string> out;
    for (auto& e : journal_.sink().events_named("segment_discarded")) {
      EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
      out.push_back(e.fields["reason_code"]);
    }
    return out;
  }
  runtime_journal::ScopedCapture journal_;
  // The first function judges the text alone, the second names the reason for a discard. It looks
  // at no_speech before the text, so the second segment below is reported as
  // no_speech_low_confidence although its text is blacklisted too.
  whisper_live::SegmentJudge judge_{
      [](std::string_view t) { return t == "Thanks for watching"; },
      [](const Json& s) -> std::optional<std::string> {
        if (s.value("no_speech", false)) return "no_speech_low_confidence";
        if (s.value("text", "") == "Thanks for watching") return "blacklist";
        return std::nullopt;
      }};
  std::vector<Json> segments_{Json{{"text", "hello"}}, Json{{"text", "Thanks for watching"}, {"no_speech", true}},
                              Json{{"text", "Thanks for watching"}}, Json{{"text", "world"}}};
  Json diagnostics_ = Json{{"blacklist_hits", -2}, {"other", 1}};
};

TEST_F(DiscardTest, DiscardsAreCountedAndJournaledWithTheirReasonAndTheRestKeepTheirOrder) {
  run(false);
  ASSERT_EQ(segments_.size(), 2u);
  EXPECT_EQ(segments_[0]["text"], "hello");
  EXPECT_EQ(segments_[1]["text"], "world");
  // Both blacklisted texts count here, including the one journaled under the no_speech reason.
  EXPECT_EQ(diagnostics_["blacklist_hits"], 2);  // a negative count restarts at 1
  EXPECT_EQ(diagnostics_["discarded_segments"], 2);
  EXPECT_EQ(journaled_reasons(), (std::vector<std::string>{"no_speech_low_confidence", "blacklist"}));
}

TEST_F(DiscardTest, ALoopAnomalyDropsEverySegmentAndStillCountsBlacklistHits) {
  diagnostics_["discarded_segments"] = 3;
  run(true);
  EXPECT_TRUE(segments_.empty());
  // The count carries on from the stored 3: 3 + 4 dropped segments = 7.
  EXPECT_EQ(diagnostics_["discarded_segments"], 7);
  EXPECT_EQ(diagnostics_["blacklist_hits"], 2);
  EXPECT_EQ(journaled_reasons(), std::vector<std::string>(4, "loop_anomaly"));
}

TEST(SpeechRanges, SecondsAndClipping) {
  // Ranges are in samples at 16000 a second, so 16000 to 48000 becomes 1.0 to 3.0 seconds.
  EXPECT_EQ(batch_asr::speech_ranges_json({{16000, 48000}}).dump(), R"([{"end":3.0,"start":1.0}])");
  using R = batch_asr::SpeechRange;
  const std::vector<R> ranges{{100, 200}, {250, 400}, {0, 120}};
  // The first range loses its start, the second its end, and the third ends at 120, before the
  // window opens at 150, so it is dropped.
  EXPECT_EQ(batch_asr::clip_ranges_to_window(ranges, 150, 300), (std::vector<R>{{150, 200}, {250, 300}}));
  // A range that ends exactly where the window starts has nothing inside it and must not come back
  // as an empty 200 to 200 range.
  EXPECT_EQ(batch_asr::clip_ranges_to_window({{100, 200}}, 200, 300), std::vector<R>{});
}

}  // namespace
}  // namespace recording
