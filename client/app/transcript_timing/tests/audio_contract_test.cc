/*
 * Compares a memo's audio files with the hashes recorded in it, settles which recorded hash
 * counts, and checks when a stored timing receipt still holds. The fixture supplies a memo with
 * its source and normalised file, and the tests alter copies of the memo or the files on disk.
 * Receipt tests add their segments before store_attribution and confirm that the receipt is
 * current before changing anything, so a later refusal is owed to the change.
 */
#include "transcript_timing/audio_contract.h"

#include <cctype>
#include <functional>

#include "timing_fixture.h"
#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/timing_lists.h"
#include "transcript_timing/validation_view.h"

namespace transcript_timing::test {
namespace {

using AudioContract = TimingFixture;

TEST_F(AudioContract, ClassifiesTheFilesAgainstTheRecordedHashes) {
  EXPECT_EQ(normalized_audio_state(memo_), (NormalizedAudioState{"current", true}));

  Value m = memo_;
  m["source_path"] = data_.path().string();  // a directory
  EXPECT_EQ(normalized_audio_state(m).state, "missing");

  m = memo_;
  // With both records of the source hash gone there is nothing to compare the file with, which is
  // reported as unverified, not as changed.
  m.erase("audio_normalization");
  m["provenance"]["asr"].erase("source_media_sha256");
  EXPECT_EQ(normalized_audio_state(m).state, "unverified");

  // None of these ids can serve as the name of a single folder; the state is unverified although
  // the recorded hashes are untouched.
  for (const char* id : {"..", ".", "a/b", ""}) {
    m = memo_;
    m["id"] = id;
    EXPECT_EQ(normalized_audio_state(m).state, "unverified") << id;
  }

  m = memo_;
  // The right hash in capital letters counts as changed, so recorded hashes must be in lower case.
  std::string upper = sha(source_);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  m["audio_normalization"]["source_media_sha256"] = upper;
  m["provenance"]["asr"]["source_media_sha256"] = upper;
  EXPECT_EQ(normalized_audio_state(m).state, "changed");

  // From here on the files change and the memo does not. Nothing is restored, so the order
  // matters: the normalised file is still wrong when the source is replaced, which shows that the
  // source's state is reported first.
  std::filesystem::remove(normalized());
  EXPECT_EQ(normalized_audio_state(memo_).state, "normalized-audio-missing");
  write_file(normalized(), "other bytes");
  EXPECT_EQ(normalized_audio_state(memo_).state, "normalized-audio-changed");
  write_file(source_, "replaced");
  EXPECT_EQ(normalized_audio_state(memo_).state, "changed");
  std::filesystem::remove(source_);
  EXPECT_EQ(normalized_audio_state(memo_).state, "missing");
}

TEST_F(AudioContract, CloudReceiptsCompareWithTheNormalizationRecord) {
  memo_["audio_normalization"]["normalized_sha256"] = "from-normalization";
  memo_["provenance"]["asr"]["normalized_sha256"] = "from-asr";
  memo_["provenance"]["asr"]["profile"] = "cloud";
  memo_["provenance"]["transcript_timing"] = {{"contract", "transcript-timing-v1"}};
  // The normalisation record counts only with both the cloud profile and the contract
  // "transcript-timing-v1". The two changes below each take away one of them, and the ASR record's
  // hash is used.
  EXPECT_EQ(expected_normalized_sha256(memo_), "from-normalization");
  memo_["provenance"]["transcript_timing"]["contract"] = "cloud-audio-v1";
  EXPECT_EQ(expected_normalized_sha256(memo_), "from-asr");
  memo_["provenance"]["asr"]["profile"] = "local";
  memo_["provenance"]["transcript_timing"]["contract"] = "transcript-timing-v1";
  EXPECT_EQ(expected_normalized_sha256(memo_), "from-asr");
  // The normalisation record's source hash counts only for its own normalised hash.
  EXPECT_EQ(expected_source_media_sha256(memo_, "from-normalization"), sha(source_));
  // For the ASR record's normalised hash, the source hash comes from the ASR record too.
  EXPECT_EQ(expected_source_media_sha256(memo_, "from-asr"), memo_["provenance"]["asr"]["source_media_sha256"]);
}

TEST_F(AudioContract, StoredReceiptStaysCurrentUntilItsInputsChange) {
  add_segment("s1", "Hello there.", 0, 2);
  add_segment("s2", "Bye now.", 2, 4);
  store_attribution({{0, 4, "S1"}});
  ASSERT_TRUE(timing_receipt_current(memo_));

  // Each entry changes one thing in a fresh copy of the memo, and each must be enough by itself to
  // end the receipt.
  struct Change {
    const char* what;
    std::function<void(Value&)> apply;
  } changes[] = {
      {"stale status", [](Value& m) { m["provenance"]["transcript_timing"]["validation"]["status"] = "stale"; }},
      {"text edit", [](Value& m) { m["segments"][1]["text"] = "Bye."; }},
      {"segment time", [](Value& m) { m["segments"][1]["end"] = 4.5; }},
      {"diarisation", [](Value& m) { m["provenance"]["speaker_diarization"]["turns"] = Value::array(); }},
      {"attribution version", [](Value& m) { m["provenance"]["transcript_timing"]["attribution_version"] = "x"; }},
      {"position unit", [](Value& m) { m["provenance"]["transcript_timing"]["position_unit"] = "char"; }},
      {"audio hash", [](Value& m) { m["provenance"]["asr"]["normalized_sha256"] = "other"; }},
  };
  for (const auto& c : changes) {
    Value m = memo_;
    c.apply(m);
    EXPECT_FALSE(timing_receipt_current(m)) << c.what;
  }
}

// A receipt written by an earlier version holds the identity over rows written as objects: it stays
// current, so the stored timing is not taken for stale.
TEST_F(AudioContract, AReceiptOfAnEarlierVersionStaysCurrent) {
  add_segment("s1", "Hello there.", 0, 2);
  add_segment("s2", "Bye now.", 2, 4);
  store_attribution({{0, 4, "S1"}});
  ASSERT_TRUE(timing_receipt_current(memo_));
  Value& r = memo_["provenance"]["transcript_timing"];
  const std::string n = expected_normalized_sha256(memo_);
  r["source_version"] = legacy_source_version_digest(memo_, n, expected_source_media_sha256(memo_, n));
  // Guards the test itself: with equal digests the receipt would be current without the earlier
  // form being recognised.
  ASSERT_NE(r["source_version"], source_version(memo_, n));
  // The attribution version covers source_version, so it must be computed after that was replaced.
  // Otherwise the receipt would fail on this field.
  r["attribution_version"] = attribution_version(r);
  EXPECT_TRUE(timing_receipt_current(memo_));
  // The earlier form follows the text as well, so accepting it does not keep an edited memo
  // current.
  memo_["segments"][1]["text"] = "Bye.";
  EXPECT_FALSE(timing_receipt_current(memo_));
}

}  // namespace
}  // namespace transcript_timing::test
