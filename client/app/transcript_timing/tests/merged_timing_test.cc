/*
 * Rebuilds the timing of a memo merged from several recordings and checks that a source keeps its
 * validated words and speakers only where its samples stand unchanged in the merged audio. The
 * fixture makes two sources of one second with current receipts, joins their samples into one file
 * and describes the merge in a memo of three segments. Tests then vary a duration, a sample or the
 * WAV format before calling merged_recording_timing, which writes its result into the merged memo.
 * The last test gives header bytes straight to the parser.
 */
#include "transcript_timing/merged_timing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "timing_fixture.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/pcm_wav.h"

namespace transcript_timing::test {
namespace {

namespace fs = std::filesystem;

// Writes a 44-byte header and the samples byte by byte, so the result is little-endian on any
// host. The first size field counts what follows it: 3 samples are 6 data bytes, which gives 36 +
// 6 = 42.
std::string wav_bytes(const std::vector<int16_t>& samples, uint32_t rate = 16000, uint16_t channels = 1) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string w = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
                  le32(rate * channels * 2) + le16(static_cast<uint16_t>(channels * 2)) + le16(16) + "data" + le32(data);
  for (int16_t s : samples) w += le16(static_cast<uint16_t>(s));
  return w;
}

// Gives the same samples for the same seed, within -10000 to 9999 and so inside int16_t. Seed 1
// starts at -9899 and seed 2 at -9798, so the two sources differ from the first sample on.
std::vector<int16_t> tone(size_t n, int seed) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 37 + static_cast<size_t>(seed) * 101) % 20000 - 10000);
  return s;
}

class MergedTiming : public TimingFixture {
 public:
  // A source memo with a current receipt, validated words on its one segment and one speaker.
  Value make_source(const std::string& id, const std::vector<int16_t>& samples) {
    const fs::path folder = workspace_dir() / "uploads" / id;
    fs::create_directories(folder);
    write_file(folder / "normalized.wav", wav_bytes(samples));
    write_file(folder / "source.m4a", "media of " + id);
    // The base fixture's memo_ serves as the workbench, since add_segment takes no memo. Each call
    // overwrites the one before, and the caller gets a copy.
    memo_ = Value{{"id", id},
                  {"source_path", (folder / "source.m4a").string()},
                  {"audio_normalization",
                   {{"contract", "normalized-audio-v1"},
                    {"source_media_sha256", sha(folder / "source.m4a")},
                    {"normalized_sha256", sha(folder / "normalized.wav")}}},
                  {"provenance",
                   {{"asr",
                     {{"profile", "cloud"},
                      {"normalized_sha256", sha(folder / "normalized.wav")},
                      {"source_media_sha256", sha(folder / "source.m4a")}}}}},
                  {"segments", Value::array()},
                  {"speaker_identities", {{"SPEAKER_00", {{"name", "Ada " + id}}}}}};
    add_segment("a", "Hello there", 0.1, 0.9);
    const double duration = static_cast<double>(samples.size()) / 16000;
    WordValidationOutcome outcome = validate_cloud_words(memo_, sha(folder / "normalized.wav"), duration);
    // Alignment and words are filled in by hand, so the source counts as validated without any
    // recogniser. The word ranges 0 to 5 and 6 to 11 leave out the blank in "Hello there".
    outcome.provenance["alignment"] = Value{{"provider", "cloud-asr-validated-words"}, {"version", "cloud-audio-v1"}};
    outcome.entries[0] = {Value{word("Hello", 0, 5, 0.1, 0.4), word("there", 6, 11, 0.5, 0.9)}, "validated", ""};
    std::vector<SpeakerTurn> turns{{0, 1, "SPEAKER_00"}};
    const Value d = diarization(turns);
    auto r = attribute_words_to_speakers(memo_, outcome, turns, d);
    memo_["segments"] = r.segments;
    memo_["transcript_spans"] = r.spans;
    memo_["provenance"]["transcript_timing"] = r.provenance;
    // The diarisation must be the one used for the attribution: the receipt depends on it and
    // would not be current with other turns.
    memo_["provenance"]["speaker_diarization"] = d;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(timing_receipt_current(memo_)) << id;
    return memo_;
  }

  void SetUp() override {
    // Has to run first, as make_source writes into the folders the base fixture sets up.
    TimingFixture::SetUp();
    a_ = tone(16000, 1);
    b_ = tone(16000, 2);
    sources_ = {make_source("src0", a_), make_source("src1", b_)};
    fs::create_directories(data_.path() / "uploads" / "merged");
    merged_audio_ = data_.path() / "uploads" / "merged" / "merged.wav";
    // Joined in source order, so the second source starts at sample 16000, which is 1.0 s.
    std::vector<int16_t> all = a_;
    all.insert(all.end(), b_.begin(), b_.end());
    write_file(merged_audio_, wav_bytes(all));
    // m1 and m2 point to segment "a" of their source by index and id, and the times of m2 are
    // those of "a" plus 1.0 s. m3 names no source, so there is no word timing it could take over.
    merged_ = j(R"({"id":"merged","revision":9,"segments":[
      {"id":"m1","text":"Hello there","start":0.1,"end":0.9,"source_index":0,"merge_input_segment_id":"a"},
      {"id":"m2","text":"Hello there","start":1.1,"end":1.9,"source_index":1,"merge_input_segment_id":"a"},
      {"id":"m3","text":"Loose words","start":1.9,"end":2.0}]})");
  }

  std::vector<int16_t> a_, b_;
  std::vector<Value> sources_;
  fs::path merged_audio_;
  Value merged_;
};

TEST_F(MergedTiming, VerifiedSourcesKeepTheirWordsAndSpeakers) {
  const std::vector<double> durations{1.0, 1.0};
  auto status = merged_recording_timing(merged_, sources_, durations, merged_audio_);
  ASSERT_TRUE(status) << status.error().message;
  const Value& r = merged_["provenance"]["transcript_timing"];
  EXPECT_EQ(r["validation"]["status"], "validated");
  EXPECT_EQ(r["alignment"]["sources"][1]["pcm_equal"], true);
  EXPECT_EQ(r["alignment"]["sources"][1]["offset"], 1.0);
  EXPECT_EQ(r["duration_seconds"], 2.0);
  EXPECT_EQ(merged_["provenance"]["speaker_diarization"]["speaker_count"], 2);
  EXPECT_EQ(merged_["speaker_diarization"]["speaker_count"], 2);
  // Both sources call their speaker SPEAKER_00. The prefix with the source index keeps them apart,
  // which is why two speakers are counted.
  EXPECT_EQ(merged_["segments"][0]["speaker"], "m0:SPEAKER_00");
  EXPECT_EQ(merged_["segments"][1]["speaker"], "m1:SPEAKER_00");
  const Value& spans = merged_["transcript_spans"];
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1]["alignment_words"][0]["start"], 1.1);  // shifted by the offset
  EXPECT_EQ(spans[1]["origin_span"]["memo_id"], "src1");
  EXPECT_EQ(spans[1]["origin_span"]["offset_seconds"], 1.0);
  // m3 came from no source, so it has no origin and its timing is stale, while the receipt as a
  // whole remains validated.
  EXPECT_FALSE(spans[2].contains("origin_span"));
  EXPECT_EQ(spans[2]["timing"]["quality"], "stale");
  EXPECT_EQ(spans[2]["timing"]["reason"], kMergedStaleReason);
  EXPECT_EQ(merged_["speaker_identities"]["m1:SPEAKER_00"]["local_speaker"], "m1:SPEAKER_00");
  EXPECT_EQ(merged_["speaker_identities"]["m1:SPEAKER_00"]["name"], "Ada src1");
  // Takes the revision of the merged memo, 9.
  EXPECT_EQ(merged_["diarization_revision"], 9);
  // The merged memo's own receipt is current against its copied normalised audio.
  EXPECT_TRUE(fs::exists(merged_audio_.parent_path() / "normalized.wav"));
  // The normalised file is a copy of the merged audio, so the two hashes are equal.
  EXPECT_EQ(merged_["audio_normalization"]["normalized_sha256"], sha(merged_audio_));
}

TEST_F(MergedTiming, ASourceOffByOneSampleLosesItsWordTiming) {
  // The second duration stands for 15999 samples where the source has 16000. Its offset comes from
  // the first duration and is still 1.0 s, so the length alone causes the mismatch.
  const std::vector<double> durations{1.0, (16000.0 - 1) / 16000};
  ASSERT_TRUE(merged_recording_timing(merged_, sources_, durations, merged_audio_));
  const Value& r = merged_["provenance"]["transcript_timing"];
  EXPECT_EQ(r["validation"]["status"], "partial");
  EXPECT_EQ(r["alignment"]["sources"][1]["pcm_equal"], false);
  const Value& spans = merged_["transcript_spans"];
  // The loss is confined to the source that failed: the first keeps its validated words, and the
  // receipt becomes partial.
  EXPECT_EQ(spans[0]["timing"]["quality"], "validated");
  EXPECT_EQ(spans[1]["timing"]["quality"], "stale");
  EXPECT_EQ(spans[1]["timing"]["reason"], kMergedStaleReason);
  // A source that fails the comparison does not bring its speaker names along either.
  EXPECT_FALSE(merged_["speaker_identities"].contains("m1:SPEAKER_00"));
  EXPECT_EQ(merged_["provenance"]["speaker_diarization"]["speaker_count"], 1);
}

TEST_F(MergedTiming, ChangedSamplesAreCaught) {
  std::vector<int16_t> all = a_;
  all.insert(all.end(), b_.begin(), b_.end());
  // Flips the lowest bit of one sample, 4000 samples into the second source. A difference of one
  // step is enough, so the comparison is exact and reaches past the start of a source.
  all[16000 + 4000] ^= 1;
  write_file(merged_audio_, wav_bytes(all));
  ASSERT_TRUE(merged_recording_timing(merged_, sources_, std::vector<double>{1.0, 1.0}, merged_audio_));
  EXPECT_EQ(merged_["provenance"]["transcript_timing"]["alignment"]["sources"][0]["pcm_equal"], true);
  EXPECT_EQ(merged_["provenance"]["transcript_timing"]["alignment"]["sources"][1]["pcm_equal"], false);
}

TEST_F(MergedTiming, OnlyNormalizedMonoPcm16IsAccepted) {
  // Each pair is wrong in one respect only: the first in its rate, the second in its channel
  // count.
  for (auto [rate, channels] : {std::pair<uint32_t, uint16_t>{48000, 1}, std::pair<uint32_t, uint16_t>{16000, 2}}) {
    Value m = merged_;
    write_file(merged_audio_, wav_bytes(tone(1000, 3), rate, channels));
    auto status = merged_recording_timing(m, sources_, std::vector<double>{1.0, 1.0}, merged_audio_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, kMergedFormatError);
    // The format is refused before anything is written, so the memo is left without provenance.
    EXPECT_FALSE(m.contains("provenance"));
  }
}

TEST(PcmWavHeader, RefusesTruncatedAndOddForms) {
  EXPECT_FALSE(parse_wav_header("RIFF", 4));
  const std::string ok = wav_bytes({1, 2, 3});
  auto f = parse_wav_header(ok, ok.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sample_count(), 3u);
  // A data chunk that claims more than the file holds counts what is there.
  auto cut = parse_wav_header(ok, ok.size() - 2);
  ASSERT_TRUE(cut);
  // The header still declares 6 data bytes but only 4 are within the given size, which makes 2
  // whole samples.
  EXPECT_EQ(cut->sample_count(), 2u);
  std::string no_fmt = ok;
  // The format chunk's name stands at byte 12, after "RIFF", the size and "WAVE". Under another
  // name the chunk is not recognised, and without a format the header is refused.
  no_fmt.replace(12, 4, "junk");
  EXPECT_FALSE(parse_wav_header(no_fmt, no_fmt.size()));
}

}  // namespace
}  // namespace transcript_timing::test
