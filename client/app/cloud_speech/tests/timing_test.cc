/*
 * Checks how a cloud transcription result is committed to a memo and when the timing stored there
 * is later accepted or refused. The fixture writes a WAV into a temporary folder, points a memo at
 * it and builds a result that passes as it stands, so a test changes one thing and looks at the
 * answer. verify_cloud_coverage puts rows, provenance and a digest of the rows into the memo, and
 * cloud_timing_spans later holds that record against the rows and the source file. The timing
 * check and the workspace open steps are process-wide, so tests that install them put them back at
 * their end.
 */
#include "cloud_speech/timing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud_asr/cloud_timing.h"
#include "cloud_speech/install.h"
#include "cloud_speech/listen.h"
#include "core/digest.h"
#include "core/wav_reader.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"

namespace cloud_asr {
namespace {

using vtest::json;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a digest taken on the next line sees the full contents. Binary mode keeps sample bytes
// of value 10 from being expanded on Windows.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class CloudCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    samples_.assign(48000, 0);
    // The subtraction runs in size_t and wraps, and the cast brings it back into -1000 to 999: i =
    // 0 gives -1000, i = 28 gives 1036 - 1000 = 36.
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    write_file(wav(), core::pcm16_wav_bytes(48000, 1, samples_));
    memo_ = json(R"({"id":"m","revision":4,"segments":[{"id":0,"text":"old"}]})");
    memo_["source_path"] = wav().string();
  }
  std::filesystem::path wav() const { return dir_.file("recording.wav"); }
  // The two words have different speakers, so parsing yields two segments, which is where the
  // expected speaker_count of 2 comes from. submitted_seconds stays at 60.0 whatever is passed, so
  // a test moves the processed length alone. The result has no normalized_sha256 or pcm_sha256,
  // and the commit accepts that.
  Value result(double processed) const {
    Value words = Value::array();
    words.push_back(Value{{"start", 0.5}, {"end", 1.0}, {"speaker", 0}, {"punctuated_word", "Hello"}});
    words.push_back(Value{{"start", 1.2}, {"end", 2.0}, {"speaker", 1}, {"punctuated_word", "world."}});
    Value segments = Value::array();
    const std::vector<Value> parsed = parse_response_words(words, 0, 60.0).value();
    for (const auto& s : parsed) segments.push_back(s);
    Value r = Value::object();
    r["complete"] = true;
    r["coverage"] = Value{{"processed_seconds", processed}, {"submitted_seconds", 60.0}};
    r["segments"] = std::move(segments);
    r["target"] = Value{{"model_id", "nova"}};
    r["run_id"] = "r1";
    return r;
  }
  // Digest of the whole file, header included, unlike captured_pcm_sha256, which covers the sample
  // bytes alone.
  std::string source_sha() const { return core::sha256_file_hex(wav()).value(); }

  vtest::TempDir dir_;
  std::vector<int16_t> samples_;
  Value memo_;
};

TEST_F(CloudCommit, CoverageWithinFiftyMillisecondsCommitsAndBeyondLeavesTheMemo) {
  // A refusal must leave its argument untouched, so the call gets a copy and memo_ stays as the
  // reference for the comparison.
  Value refused = memo_;
  auto late = verify_cloud_coverage(refused, result(60.06), source_sha(), 60.0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kCoverageNotProven);
  EXPECT_EQ(refused, memo_);
  // Processed and expected seconds are equal here, so there is no gap to refuse; the length itself
  // is out of range, being zero or above two hours (7200 s).
  for (double bad_x : {0.0, 7200.01}) EXPECT_FALSE(verify_cloud_coverage(refused, result(bad_x), "", bad_x));

  // 60.05 against 60.0 is a gap of 50 ms and passes, while the 60.06 above made 60 ms and did not.
  ASSERT_TRUE(verify_cloud_coverage(memo_, result(60.05), source_sha(), 60.0));
  EXPECT_EQ(memo_["speaker_diarization"]["speaker_count"], 2);
  EXPECT_EQ(memo_["speaker_diarization"]["state"], "complete");
  // The 4 is the memo's own revision from SetUp; the result carries no revision.
  EXPECT_EQ(memo_["diarization_revision"], 4);
  EXPECT_EQ(memo_["provenance"]["asr"]["cloud_run_id"], "r1");
  EXPECT_TRUE(memo_["provenance"]["asr"]["normalized_sha256"].is_null());
  EXPECT_EQ(memo_["provenance"]["transcript_timing"]["rows_sha256"], segment_rows_sha256(memo_["segments"]));
  EXPECT_EQ(memo_["auto_processing"]["summary"], "waiting-model");
  EXPECT_EQ(memo_["status"], "ready");
}

// Every member the commit writes, with the values that depend on members written before them.
TEST_F(CloudCommit, ACommitWritesEveryMemberOfTheTable) {
  // These members are not written by the commit. Finding them again below shows that it merges
  // into provenance and auto_processing instead of replacing the objects.
  memo_["provenance"] = Value{{"other", 1}};
  memo_["auto_processing"] = Value{{"kept", "x"}};
  const Value r = result(60.0);
  ASSERT_TRUE(verify_cloud_coverage(memo_, r, "media-sha", 60.0));
  EXPECT_EQ(memo_["segments"], r["segments"]);
  EXPECT_EQ(memo_["asr_complete"], true);
  EXPECT_EQ(memo_["asr_cursor"], 60.0);
  EXPECT_EQ(memo_["transcript_draft"], false);
  EXPECT_EQ(memo_["duration"], 60.0);
  EXPECT_EQ(memo_["speaker_names"], Value::object());
  EXPECT_EQ(memo_["speaker_identities"], Value::object());
  EXPECT_EQ(memo_["diarization_revision"], 4);
  EXPECT_EQ(memo_["speaker_diarization"],
            json(R"({"state":"complete","source":"cloud-provider","model":"nova","speaker_count":2,
                     "human_accuracy":"unverified","resume_when_ready":false})"));
  const Value& asr = memo_["provenance"]["asr"];
  EXPECT_EQ(asr["profile"], "cloud");
  EXPECT_EQ(asr["model"], "nova");
  EXPECT_EQ(asr["runtime"], "deepgram");
  EXPECT_EQ(asr["runtime_version"], "cloud-audio-v1");
  EXPECT_EQ(asr["source_media_sha256"], "media-sha");
  EXPECT_TRUE(asr["normalized_sha256"].is_null());  // absent in the result: null
  EXPECT_EQ(asr["granularity"], "word");
  EXPECT_EQ(asr["cloud_run_id"], "r1");
  EXPECT_EQ(asr["target"], r["target"]);
  EXPECT_EQ(asr["coverage"], r["coverage"]);
  EXPECT_EQ(asr["human_accuracy"], "unverified");
  EXPECT_EQ(memo_["provenance"]["speaker_diarization"], memo_["speaker_diarization"]);
  EXPECT_EQ(memo_["provenance"]["other"], 1);
  // The rows digest is computed here from the rows now in the memo, because the record must
  // describe what was stored; a later edit of a row then no longer matches it.
  EXPECT_EQ(memo_["provenance"]["transcript_timing"],
            Value({{"contract", "cloud-audio-v1"},
                   {"source_media_sha256", "media-sha"},
                   {"rows_sha256", segment_rows_sha256(memo_["segments"])},
                   {"validation", Value{{"status", "validated"}, {"policy", "provider-word-structure-v1"}}},
                   {"duration_seconds", 60.0},
                   {"human_accuracy", "unverified"}}));
  EXPECT_EQ(memo_["transcript_spans"], r["segments"]);
  EXPECT_EQ(memo_["status"], "ready");
  EXPECT_EQ(memo_["progress"], 100);
  EXPECT_EQ(memo_["step"], "Transcript ready");
  EXPECT_EQ(memo_["error"], "");
  EXPECT_EQ(memo_["warning"], "");
  EXPECT_EQ(memo_["auto_processing"], json(R"({"kept":"x","transcription":"complete","summary":"waiting-model"})"));
}

TEST_F(CloudCommit, RefusalTextsInTheirOrder) {
  // Each case damages one part of a passing result, so the text shows which check answered. In the
  // last one the segment says "Hullo" while its word metadata still says "Hello", and the two must
  // agree.
  const std::vector<std::pair<std::function<void(Value&)>, std::string_view>> cases = {
      {[](Value& r) { r["complete"] = false; }, "Cloud audio is incomplete; existing results were preserved"},
      {[](Value& r) { r["coverage"].erase("processed_seconds"); }, "Cloud audio coverage is missing"},
      {[](Value& r) { r.erase("segments"); }, "Cloud audio rows missing"},
      {[](Value& r) { r["segments"][0].erase("alignment_words"); }, "Cloud word metadata missing"},
      {[](Value& r) { r["segments"][0]["text"] = "Hullo"; }, "Cloud word/source correspondence failed validation"},
  };
  for (const auto& [edit, text] : cases) {
    Value r = result(60.0);
    edit(r);
    Value m = memo_;
    auto refused = verify_cloud_coverage(m, r, "", 60.0);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message, text);
    EXPECT_EQ(m, memo_);
  }
  // An empty array counts as a valid result without speakers and replaces the old rows, whereas
  // the erased segments member above is refused.
  Value empty = result(60.0);
  empty["segments"] = Value::array();
  ASSERT_TRUE(verify_cloud_coverage(memo_, empty, "", 60.0));
  EXPECT_EQ(memo_["speaker_diarization"]["state"], "not_applicable");
  EXPECT_EQ(memo_["speaker_diarization"]["speaker_count"], 0);
}

TEST_F(CloudCommit, LiveResultMustMatchTheSavedSamples) {
  std::string pcm;
  // Rebuilds the sample bytes in the little-endian order of WAV data: -1000 is 0xFC18, so 0x18
  // goes first and 0xFC second. The step through uint16_t keeps the sign out of the shift. The
  // digest below matches because captured_pcm_sha256 leaves the header out.
  for (int16_t s : samples_) {
    pcm += static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
    pcm += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  const std::string streamed = core::sha256_hex(pcm);
  EXPECT_EQ(captured_pcm_sha256(wav().string()).value(), streamed);

  Value r = result(60.0);
  // Carrying this digest makes the commit compare the saved audio with what was streamed.
  r["coverage"]["pcm_sha256"] = streamed;
  // Sample 100 goes from 700 to 701, the smallest possible difference, and that must be enough to
  // refuse the result.
  samples_[100] = static_cast<int16_t>(samples_[100] + 1);
  write_file(wav(), core::pcm16_wav_bytes(48000, 1, samples_));
  Value m = memo_;
  auto differs = verify_cloud_coverage(m, r, "", 60.0);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message, kCapturedDiffers);
  // At Stop the difference is the problem shown with the partial transcript, not an error.
  auto problem = verify_live_result(m, r, "", 60.0);
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, std::string(kCapturedDiffers));
  EXPECT_EQ(m["segments"], memo_["segments"]);
  // Without a path there is no audio to hash, which gives its own text instead of the one for
  // differing audio.
  m.erase("source_path");
  EXPECT_EQ(verify_cloud_coverage(m, r, "", 60.0).error().message, "Captured audio missing");

  // The same samples declared as two channels are refused for their format before a digest is
  // returned.
  write_file(wav(), core::pcm16_wav_bytes(48000, 2, samples_));
  EXPECT_EQ(captured_pcm_sha256(wav().string()).error().message, "Captured audio format changed");
  EXPECT_EQ(captured_pcm_sha256(dir_.file("none.wav").string()).error().message, "Captured audio unavailable");
}

TEST_F(CloudCommit, StoredTimingValidatesUntilTheRowsOrTheSourceChange) {
  // The real file digest is needed here, since the stored timing is tied to the source file; tests
  // that look at the commit alone can pass any text.
  ASSERT_TRUE(verify_cloud_coverage(memo_, result(60.0), source_sha(), 60.0));
  auto spans = cloud_timing_spans(memo_);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  // cloud_timing_view is called with the check registered, and the empty check set below clears it
  // again for the tests that follow.
  register_cloud_timing_check();
  Value marked = memo_;
  EXPECT_TRUE(cloud_timing_view(marked));
  EXPECT_EQ(marked["segments"][0]["playback_available"], true);
  // Playback marks do not change the rows digest, so the span ids stay.
  auto marked_spans = cloud_timing_spans(marked);
  ASSERT_TRUE(marked_spans);
  EXPECT_EQ((*marked_spans)[1]["id"], (*spans)[1]["id"]);
  set_cloud_timing_check({});

  Value edited = memo_;
  // Changing a row's text without a new commit leaves the stored rows digest behind, so the timing
  // no longer counts.
  edited["segments"][0]["text"] = "Hello!";
  EXPECT_FALSE(cloud_timing_spans(edited));
  Value other = memo_;
  other["provenance"]["transcript_timing"]["validation"]["status"] = "stale";
  EXPECT_FALSE(cloud_timing_spans(other));
  // The memo itself is unchanged; moving the file away from source_path is enough to lose the
  // spans.
  std::filesystem::rename(wav(), dir_.file("moved.wav"));
  EXPECT_FALSE(cloud_timing_spans(memo_));
}

// The start-up install is what lets the timing code take a cloud memo's rows from the check.
TEST_F(CloudCommit, StartUpInstallRegistersTheCloudTimingCheck) {
  ASSERT_TRUE(verify_cloud_coverage(memo_, result(60.0), source_sha(), 60.0));
  // A copy is needed because install_services changes the process-wide steps; the last line of the
  // test puts this copy back.
  const workspace::OpenSteps saved = *workspace::open_steps();
  // Clearing the check first, and seeing validation fail without it, proves that the later success
  // comes from install_services and not from an earlier test.
  set_cloud_timing_check({});
  EXPECT_FALSE(validate_cloud_timing(memo_));
  install_services();
  auto spans = validate_cloud_timing(memo_);
  ASSERT_TRUE(spans);
  EXPECT_EQ(*spans, *cloud_timing_spans(memo_));
  EXPECT_TRUE(workspace::open_steps()->cloud_audio_runs);
  EXPECT_TRUE(workspace::open_steps()->sweep_cloud_audio_copies);
  set_cloud_timing_check({});
  workspace::set_open_steps(saved);
}

TEST(CloudSpans, BindingStampsTheRowsDigest) {
  // The accented letter takes two bytes in UTF-8, so these five characters end at byte 6, not 5.
  // The null speaker_attribution must come out as an object, since the digest is stamped into it
  // as well.
  const Value segs = json(R"([{"id":7,"text":"héllo","timing":{"a":1},"speaker_attribution":null}])");
  const Value spans = bind_cloud_spans(segs, json(R"({"rows_sha256":"D"})"));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["id"], "cloud-span:D:7");
  EXPECT_EQ(spans[0]["source_segment_id"], 7);
  EXPECT_EQ(spans[0]["source_span"],
            json(R"({"source_id":7,"source_version":"D","position_unit":"utf8-byte","start":0,"end":6})"));
  EXPECT_EQ(spans[0]["timing"], json(R"({"a":1,"source_version":"D"})"));
  EXPECT_EQ(spans[0]["speaker_attribution"], json(R"({"source_version":"D"})"));
  EXPECT_EQ(bind_cloud_spans(Value::array(), json("{}")), Value::array());
  // A timing record without a digest still binds, with null as the version.
  EXPECT_TRUE(bind_cloud_spans(segs, json("{}"))[0]["timing"]["source_version"].is_null());
  // A gap of 40 ms passes and one of 100 ms does not. Zero against zero is refused although there
  // is no gap.
  EXPECT_EQ(check_live_coverage(119.96, 120.0).has_value(), true);
  EXPECT_FALSE(check_live_coverage(119.9, 120.0));
  EXPECT_FALSE(check_live_coverage(0, 0));
}

}  // namespace
}  // namespace cloud_asr
