// Per-speaker embeddings, the silence padding of one embedding and the live labeller, on a
// stand-in extractor whose vectors the test chooses.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "local_speaker_diarization/speaker_embeddings.h"
#include "speaker_audio_support.h"
#include "testing/temp_dir.h"

namespace {

namespace lsd = local_speaker_diarization;

// Records what it was fed; answers with `vector_of(samples)`.
struct StandIn final : lsd::EmbeddingExtractor {
  size_t ready_from = 16000;
  // Not owned: the vector must outlive the extractor. Null means that nothing is recorded.
  std::vector<size_t>* fed = nullptr;
  std::function<std::vector<float>(std::span<const float>)> vector_of = [](std::span<const float>) {
    return std::vector<float>{3, 4};
  };
  bool ready(size_t samples) const override { return samples >= ready_from; }
  core::Result<std::vector<float>> compute(std::span<const float> samples) override {
    if (fed != nullptr) fed->push_back(samples.size());
    return vector_of(samples);
  }
};

lsd::SpeakerTurn timed_turn(const char* speaker, double start, double end) { return {start, end, speaker}; }

TEST(SpeakerEmbeddings, OneEmbeddingPadsSilenceASecondAtATimeUpToTenSeconds) {
  std::vector<size_t> fed;
  StandIn ex;
  ex.fed = &fed;
  const std::vector<float> short_speech(12800, 0.1F);  // 0.8 s
  // 12800 samples are below the 16000 the extractor asks for, so a second of silence is added, and
  // 28800 is enough.
  ASSERT_TRUE(lsd::compute_embedding(ex, short_speech));
  EXPECT_EQ(fed, (std::vector<size_t>{28800}));  // one second added
  // One sample more than the speech plus ten seconds of padding can reach, so the padding gives
  // up.
  ex.ready_from = 12800 + 10 * 16000 + 1;
  auto too_short = lsd::compute_embedding(ex, short_speech);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message, "Speaker audio is too short to create a voiceprint");
}

TEST(SpeakerEmbeddings, SpeakersNeedEnoughCleanAudioAndTakeTheirLongestTurnsFirst) {
  const std::vector<float> samples(16000 * 60, 0.5F);
  const lsd::MaskedAudio audio(samples);
  std::vector<size_t> fed;
  StandIn ex;
  ex.fed = &fed;
  const std::vector<lsd::SpeakerTurn> turns = {
      timed_turn("SPEAKER_01", 0, 4.9),        // 4.9 s clean, trimmed to 4.5: left out at 5 s
      timed_turn("SPEAKER_00", 50, 51.4),      // 1.4 s (51.4 - 50 is not above 1.4) used whole
      timed_turn("SPEAKER_00", 12, 13.41),     // 1.41 s loses 0.2 s at each end
      timed_turn("SPEAKER_00", 20, 26),        // 6 s, the longest: first, trimmed to 5.6 s
      timed_turn("SPEAKER_02", 30, 40), timed_turn("SPEAKER_03", 35, 45),  // overlapping each other only
  };
  // Needs 5 s of usable audio per speaker and takes at most 30 s. SPEAKER_00 alone gets there,
  // with 5.6 + 1.4 + 1.01 = 8.01 s after trimming.
  const auto out = lsd::embed_speakers(ex, audio, turns, 5.0, 30.0);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].speaker, "SPEAKER_00");
  // Counts the turns at full length, 8.81 s, and not the 8.01 s left after trimming that the
  // extractor is fed.
  EXPECT_DOUBLE_EQ(out[0].speech_seconds, (51.4 - 50) + (13.41 - 12) + 6.0);
  EXPECT_NEAR(out[0].values[0], 0.6F, 1e-6);  // unit-scaled (3, 4)
  // 5.6 s + 1.4 s + 1.01 s of samples.
  EXPECT_EQ(fed, (std::vector<size_t>{89600 + 22400 + 16160}));
  // A cap of 6 s takes the longest turn and 0.4 s of the next.
  fed.clear();
  // SPEAKER_02 and SPEAKER_03 still get nothing at a 1 s minimum, although 30 to 35 and 40 to 45
  // are free of overlap: a turn that overlaps another speaker's is left out whole.
  ASSERT_EQ(lsd::embed_speakers(ex, audio, turns, 1.0, 6.0).size(), 2U);  // SPEAKER_01 now passes too
  // 5.6 s + 0.4 s is 96000 samples, and the 4.5 s of SPEAKER_01 is 72000. The pieces of one
  // speaker are joined and computed in a single call.
  EXPECT_EQ(fed, (std::vector<size_t>{96000, 72000}));
}

TEST(SpeakerEmbeddings, MaskingSilencesEverythingOutsideSpeechInPlace) {
  std::vector<float> samples(32000);
  // Sample k holds k + 1, so no input is zero and a zero in the result can come from masking
  // alone.
  for (size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k + 1);
  // Each range is a start and a duration: 0.5 s for 0.25 s keeps samples 8000 to 11999. The second
  // runs past the 2 s of audio and is cut at its end.
  const std::vector<local_vad::SpeechRange> speech = {{0.5, 0.25}, {1.9, 5.0}};
  const auto masked = lsd::mask_non_speech(samples, speech);
  ASSERT_EQ(masked.size(), samples.size());
  EXPECT_EQ(masked[7999], 0.0F);
  EXPECT_EQ(masked[8000], 8001.0F);
  EXPECT_EQ(masked[11999], 12000.0F);
  EXPECT_EQ(masked[12000], 0.0F);
  EXPECT_EQ(masked[31999], 32000.0F);
  // The lazy view reads the same samples.
  const lsd::MaskedAudio view(samples, speech);
  // 100 samples longer than the audio, to check that a read past the end gives silence.
  std::vector<float> window(32000 + 100);
  view.copy(0, window);
  EXPECT_TRUE(std::equal(masked.begin(), masked.end(), window.begin()));
  EXPECT_EQ(window[32050], 0.0F);
}

// (3, 4) has length 5 and becomes (0.6, 0.8). A zero vector has no length to divide by, so it
// comes back unchanged.
TEST(SpeakerEmbeddings, UnitScalingLeavesZeroAndNonFiniteVectorsAlone) {
  EXPECT_EQ(lsd::l2_normalize({3, 4}), (std::vector<float>{0.6F, 0.8F}));
  EXPECT_EQ(lsd::l2_normalize({0, 0}), (std::vector<float>{0, 0}));
  EXPECT_TRUE(std::isinf(lsd::l2_normalize({INFINITY, 1})[0]));
  EXPECT_TRUE(lsd::l2_normalize({}).empty());
}

TEST(VoiceSamples, SelectionsAreCheckedForLengthPlaceAndClearSpeech) {
  vtest::TempDir dir;
  const auto wav = dir.file("normalized.wav");
  speaker_test::write_pcm16_wav(wav, std::vector<float>(16000 * 40, 0.25F));
  // The extractor is made only for a selection that passed its checks.
  int made = 0;
  const lsd::ExtractorFactory ex = [&]() -> core::Result<std::unique_ptr<lsd::EmbeddingExtractor>> {
    ++made;
    return std::unique_ptr<lsd::EmbeddingExtractor>(std::make_unique<StandIn>());
  };
  double speech_share = 1.0;
  const lsd::SpeechRanges speech = [&](std::span<const float> s) -> core::Result<std::vector<local_vad::SpeechRange>> {
    // Reports the first speech_share of whatever audio it is handed as speech, so each case sets
    // how much of its selection is clear.
    return std::vector<local_vad::SpeechRange>{{0.0, speech_share * static_cast<double>(s.size()) / 16000.0}};
  };
  struct Case {
    std::vector<lsd::SampleRange> ranges;
    double share;
    const char* error;  // null: accepted
  };
  // Ranges are start and end in seconds of a 40 s file. The one ending at 40.00004 and the invalid
  // ones are also shorter than 5 s, yet get their own message, so bounds are checked before total
  // length. Of 10 s selected, 6.5 s of speech is refused and 7 s passes, while 5 s is enough for a
  // 5 s selection: a longer selection needs more.
  const std::vector<Case> cases = {
      {{{0, 4.99}}, 1.0, "Select between 5 and 30 seconds of speech"},
      {{{0, 5.0}}, 1.0, nullptr},
      {{{0, 3}, {2, 4}}, 1.0, nullptr},  // overlaps count twice: 5 s
      {{{0, 30.5}}, 1.0, "Select between 5 and 30 seconds of speech"},
      {{{39, 40.00004}}, 1.0, "A selected voice sample is outside the source audio"},
      {{{3, 2}}, 1.0, "Invalid voice sample range"},
      {{{-1, 2}}, 1.0, "Invalid voice sample range"},
      {{{0, NAN}}, 1.0, "Invalid voice sample range"},
      {{{0, 10}}, 0.65, "Selected excerpts need at least 5 seconds of clear speech; choose different excerpts"},
      {{{0, 10}}, 0.7, nullptr},
  };
  for (const auto& c : cases) {
    speech_share = c.share;
    made = 0;
    auto r = lsd::embed_voice_samples(wav, "Ada", c.ranges, ex, speech);
    // A refused selection must not create an extractor at all, and an accepted one creates exactly
    // one.
    EXPECT_EQ(made, c.error == nullptr ? 1 : 0) << (c.error ? c.error : "accepted");
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->speaker, "Ada");
      EXPECT_NEAR(r->embedding[1], 0.8F, 1e-6);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  const auto stereo = dir.file("stereo.wav");
  speaker_test::write_pcm16_wav(stereo, std::vector<float>(16000 * 6, 0.25F), 16000, 2);
  auto r = lsd::embed_voice_samples(stereo, "Ada", {{0, 5}}, ex, speech);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Speaker diarization requires normalized 16 kHz mono PCM16 audio");
  // An extractor that cannot be made is told in the enrolment's words, whatever the loader said.
  const lsd::ExtractorFactory broken = []() -> core::Result<std::unique_ptr<lsd::EmbeddingExtractor>> {
    return core::fail("the speaker embedding model does not have the expected inputs and outputs");
  };
  speech_share = 1.0;
  r = lsd::embed_voice_samples(wav, "Ada", {{0, 5}}, broken, speech);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not initialize the local speaker embedding model");
  // The live path replaces the loader's error as well, but with its own wording.
  auto live = lsd::create_live_embedder(broken);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message, "Speaker embeddings unavailable");
}

// The live labeller on chosen unit vectors: each piece's first sample names its vector.
class LiveLabels : public ::testing::Test {
 protected:
  // The extractor looks its answer up in vectors at call time, through this, so a test can fill
  // the table after the session is built. An index outside the table throws.
  LiveLabels() {
    auto ex = std::make_unique<StandIn>();
    ex->vector_of = [this](std::span<const float> s) { return vectors.at(static_cast<size_t>(std::lround(s[0] * 100.0F))); };
    session = std::make_unique<lsd::LiveSpeakerSession>(std::move(ex));
  }
  // Feeds 1.5 s of audio, the shortest length that gets a label. Index 2 travels as a first sample
  // of 0.02 and is rounded back to 2; the 0.05 in the rest keeps the piece from counting as
  // silent.
  std::optional<std::string> piece(size_t vector) {
    std::vector<float> samples(24000, 0.05F);
    samples[0] = static_cast<float>(vector) / 100.0F;
    return session->label(samples);
  }
  // Unit vectors at a chosen cosine from e0 = (1, 0, 0).
  static std::vector<float> at_cosine(float c, float z = 0.0F) {
    // The second component makes up the unit length: a cosine of 0.6 gives (0.6, 0.8, 0). The max
    // keeps rounding from passing a negative number to the root.
    const float rest = std::sqrt(std::max(0.0F, 1.0F - c * c - z * z));
    return {c, rest, z};
  }
  std::vector<std::vector<float>> vectors;
  std::unique_ptr<lsd::LiveSpeakerSession> session;
};

TEST_F(LiveLabels, ASpeakerIsBornFromTwoAgreeingPieces) {
  vectors = {{0, 0, 0}, {1, 0, 0}, at_cosine(0.9F)};
  EXPECT_EQ(piece(1), std::nullopt);  // pending
  EXPECT_TRUE(session->has_pending());
  EXPECT_EQ(piece(2), "A");  // dot 0.9 >= 0.8
  EXPECT_EQ(session->speakers().size(), 1U);
  EXPECT_EQ(piece(1), "A");
  // Three pieces have been heard by now, two of which made the speaker, yet the count is 2.
  EXPECT_EQ(session->speakers()[0].count, 2U);
}

TEST_F(LiveLabels, AKnownSpeakerKeepsPiecesInTheGreyZoneAndSendsFarOnesToPending) {
  vectors = {{0, 0, 0}, {1, 0, 0}, at_cosine(0.6F), at_cosine(0.4F)};
  piece(1);
  piece(1);
  ASSERT_EQ(session->speakers().size(), 1U);
  // A copy, so the comparison below shows whether the piece changed the centroid.
  const auto before = session->speakers()[0].centroid;
  // At cosine 0.6 the piece is too far for a label but too near to be a new voice, so it is
  // neither kept as pending nor mixed into the centroid. At 0.4 it becomes pending.
  EXPECT_EQ(piece(2), std::nullopt);
  EXPECT_FALSE(session->has_pending());
  EXPECT_EQ(session->speakers()[0].centroid, before);
  EXPECT_EQ(piece(3), std::nullopt);
  EXPECT_TRUE(session->has_pending());
}

TEST_F(LiveLabels, TwoSpeakersNeedAClearMarginAndNoThirdIsEverMade) {
  // A = e0 and B at cosine 0.5 from it; the third vector scores 0.75 against A and 0.70 against B.
  const float by = std::sqrt(1.0F - 0.25F);
  // Solves 0.5 * 0.75 + by * vy = 0.70 for vy, about 0.375. The third component then brings the
  // vector to unit length without changing either score.
  const float vy = (0.70F - 0.5F * 0.75F) / by;
  vectors = {{0, 0, 0}, {1, 0, 0}, {0.5F, by, 0}, {0.75F, vy, std::sqrt(1.0F - 0.5625F - vy * vy)}, {0, 0, 1}};
  piece(1);
  piece(1);
  piece(2);
  // At cosine 0.5 from A the first such piece went to pending, so this second one founds B.
  EXPECT_EQ(piece(2), "B");
  ASSERT_EQ(session->speakers().size(), 2U);
  EXPECT_EQ(piece(3), std::nullopt);  // margin 0.05 < 0.12
  // This vector is at right angles to both speakers. Two agreeing pieces would found a speaker if
  // there were room, but with two already known the number stays.
  EXPECT_EQ(piece(4), std::nullopt);
  EXPECT_EQ(piece(4), std::nullopt);
  EXPECT_EQ(session->speakers().size(), 2U);
  EXPECT_EQ(piece(1), "A");
}

TEST_F(LiveLabels, ShortAndSilentPiecesGetNoLabel) {
  vectors = {{1, 0, 0}};
  // One sample short of 1.5 s. Its first sample would look up entry 50 of a one-entry table and
  // throw, so the length has to be checked before the extractor is asked.
  EXPECT_EQ(session->label(std::vector<float>(23999, 0.5F)), std::nullopt);
  // Long enough, but at 0.001 it is too quiet. Neither piece may leave anything pending, or it
  // could help found a speaker later.
  EXPECT_EQ(session->label(std::vector<float>(24000, 0.001F)), std::nullopt);
  EXPECT_FALSE(session->has_pending());
}

}  // namespace
