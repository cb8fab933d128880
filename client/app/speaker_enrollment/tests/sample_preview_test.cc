/*
 * Checks the search for stretches where one speaker talks alone, then the preview built from them
 * for a stored recording. The first fixture needs just a WAV file and a list of turns. The second
 * saves a recording with its turns and the digest of its audio in a real workspace, and reads
 * results from the returned value, the cache table and the journal's stage events. Three outcomes
 * are kept apart: a preview with samples, a preview with a reason instead, and an error.
 */
#include "speaker_enrollment/sample_preview.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/journal.h"
#include "speaker_workspace_support.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment {
namespace {

constexpr const char* kPreviewMemo = "22222222-2222-4222-8222-222222222222";

Value preview_turn(double start, double end, const char* speaker) {
  return Value{{"start", start}, {"end", end}, {"speaker", speaker}};
}

std::vector<std::pair<double, double>> ranges_of(const Value& samples) {
  std::vector<std::pair<double, double>> out;
  for (const Value& s : samples) out.emplace_back(s["start"].get<double>(), s["end"].get<double>());
  return out;
}

class CleanExcerpts : public ::testing::Test {
 protected:
  // The 60 seconds of audio bound the turns: one from 55 to 90 is cut to 55 to 60 before trimming,
  // which gives 55.5 to 59.5.
  void SetUp() override { test::write_wav(dir_.file("normalized.wav"), 60); }
  core::Result<Value> find(const Value& turns) { return find_clean_excerpts("A", turns, dir_.file("normalized.wav")); }
  vtest::TempDir dir_;
};

TEST_F(CleanExcerpts, SoloStretchesAreTrimmedAndCutIntoPiecesOfTwoToTenSeconds) {
  using R = std::vector<std::pair<double, double>>;
  struct Case {
    const char* name;
    Value turns;
    R expected;
  };
  // A solo stretch loses half a second at each end, is cut into pieces of at most 10 s, and a
  // piece under 2 s is dropped. So 10 to 13 leaves exactly 2 s and is kept, while 10 to 12.9
  // leaves 1.9 s and is not. For 0 to 22.5 the rest from 20.5 to 22 is 1.5 s and is dropped. The
  // speaker's own overlapping turns, 0 to 6 and 4 to 12, join into 0 to 12 and are trimmed once,
  // not at each turn.
  const Case cases[] = {
      {"3 s alone", {preview_turn(10, 13, "A")}, {{10.5, 12.5}}},
      {"2.9 s alone", {preview_turn(10, 12.9, "A")}, {}},
      {"25 s alone", {preview_turn(0, 25, "A")}, {{0.5, 10.5}, {10.5, 20.5}, {20.5, 24.5}}},
      {"22.5 s alone", {preview_turn(0, 22.5, "A")}, {{0.5, 10.5}, {10.5, 20.5}}},
      {"another voice splits it", {preview_turn(0, 20, "A"), preview_turn(9, 10, "B")}, {{0.5, 8.5}, {10.5, 19.5}}},
      {"equal times act together", {preview_turn(0, 5, "B"), preview_turn(5, 10, "A")}, {{5.5, 9.5}}},
      {"own overlaps are one stretch", {preview_turn(0, 6, "A"), preview_turn(4, 12, "A")}, {{0.5, 10.5}}},
      {"cut at the end of the audio", {preview_turn(55, 90, "A")}, {{55.5, 59.5}}},
      {"nobody else", {preview_turn(0, 4, "B")}, {}},
  };
  for (const Case& c : cases) {
    auto found = find(c.turns);
    ASSERT_TRUE(found) << c.name << ": " << found.error().message;
    const auto got = ranges_of(*found);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Compared with a tolerance because the bounds come from floating-point arithmetic.
      EXPECT_NEAR(got[i].first, c.expected[i].first, 1e-9) << c.name;
      EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-9) << c.name;
      // Ids count the pieces that were kept, from zero and in time order.
      EXPECT_EQ((*found)[i]["id"], "sample-" + std::to_string(i));
    }
  }
}

TEST_F(CleanExcerpts, BrokenTurnsAndAudioOfAnotherFormatFail) {
  // A turn of zero length fails the whole search; it is not skipped.
  EXPECT_EQ(find(Value::array({preview_turn(3, 3, "A")})).error().message, "Invalid diarization interval");
  EXPECT_EQ(find(Value::array({Value{{"start", 1}, {"end", 2}, {"speaker", 4}}})).error().message, "Invalid diarization speaker");
  // Each pair breaks one property alone: the first has the wrong rate, the second the wrong
  // channel count.
  for (auto [rate, channels] : {std::pair<uint32_t, uint16_t>{44100, 1}, {16000, 2}}) {
    test::write_wav(dir_.file("other.wav"), 5, rate, channels);
    EXPECT_EQ(find_clean_excerpts("A", Value::array({preview_turn(0, 4, "A")}), dir_.file("other.wav")).error().message,
              "Enrollment requires normalized 16 kHz mono PCM16 audio");
  }
  // A start must be a number and not negative; zero is the lowest one allowed.
  EXPECT_FALSE(turn_interval(Value{{"start", -1}, {"end", 2}}));
  EXPECT_FALSE(turn_interval(Value{{"start", "0"}, {"end", 2}}));
  EXPECT_TRUE(turn_interval(Value{{"start", 0}, {"end", 2}}));
}

class SamplePreview : public ::testing::Test, public test::SpeakerWorkspaceFixture {
 public:
  std::filesystem::path wav() const { return dir() / "uploads" / kPreviewMemo / "normalized.wav"; }
  // The audio has to be written before the memo is built, because its digest goes into the
  // provenance and the preview later compares it with the file. Calling this again restores both
  // the file and the record.
  Value recording(const Value& turns) {
    test::write_wav(wav(), 60);
    return save_memo({{"id", kPreviewMemo},
                      {"segments", Value::array({Value{{"start", 0}, {"end", 30}, {"text", "x"}, {"speaker", "A"}}})},
                      {"provenance",
                       {{"speaker_diarization", {{"turns", turns}, {"audio_sha256", core::sha256_file_hex(wav()).value()}}}}}});
  }
  // The model check is a callback that reads models_usable_ when it is called, so a test can
  // change the flag between previews.
  core::Result<Value> preview(const std::string& speaker = "A") {
    SpeakerWorkspace ws{state().writer(), dir() / "uploads", state().voiceprint_key(),
                        [this]() -> core::Result<bool> { return models_usable_; }, nullptr};
    return voice_sample_preview(ws, kPreviewMemo, speaker);
  }
  int64_t cached_rows() {
    auto guard = workspace_database::lock_writer_checked(state().writer());
    return guard->connection().query_int64("SELECT COUNT(*) FROM speaker_sample_previews").value();
  }
  bool models_usable_ = true;
};

TEST_F(SamplePreview, APreviewIsCachedByItsRevisionAndServedAgain) {
  // A speaks alone from 0 to 25, which gives pieces of 10, 10 and 4 s: three samples and the 24.0
  // s expected in the journal. B starts exactly where A ends, so nothing overlaps.
  recording({preview_turn(0, 25, "A"), preview_turn(25, 30, "B")});
  runtime_journal::ScopedCapture journal;
  auto first = preview();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["samples"].size(), 3u);
  EXPECT_EQ((*first)["revision"].get<std::string>().size(), 64u);
  EXPECT_EQ((*first)["sourceReady"], true);
  EXPECT_TRUE((*first)["reason"].is_null());
  EXPECT_EQ((*first)["minimumSeconds"], 5.0);
  auto again = preview();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cached_rows(), 1);
  // The cached answer adds no second row, yet it still begins and ends a stage of its own, hence
  // two events for two calls.
  auto ends = journal.sink().events_named("stage_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].module, "chain");
  EXPECT_EQ(ends[0].fields["stage"], "voiceprint_sampling");
  EXPECT_EQ(ends[0].fields["outcome"], "success");
  EXPECT_EQ(ends[0].fields["count"], 3);
  EXPECT_DOUBLE_EQ(ends[0].fields["duration_seconds"].get<double>(), 24.0);
  EXPECT_EQ(journal.sink().events_named("stage_begin").size(), 2u);

  // Any edit of the transcript is another revision.
  Value memo = load_memo(kPreviewMemo);
  // Changes neither the turns nor the audio, so a new revision here means that the transcript
  // itself counts. An edited recording is not served the old preview.
  memo["segments"][0]["text"] = "edited";
  save_memo(memo);
  auto edited = preview();
  ASSERT_TRUE(edited);
  EXPECT_NE((*edited)["revision"], (*first)["revision"]);
}

TEST_F(SamplePreview, TooLittleCleanSpeechIsReportedNotCached) {
  // Trimming 0 to 5.9 leaves 0.5 to 5.4, which is 4.9 s. That is long enough for an excerpt but
  // under the 5 s a preview needs. The source itself is fine, so sourceReady stays true.
  recording({preview_turn(0, 5.9, "A"), preview_turn(6, 10, "B")});
  runtime_journal::ScopedCapture journal;
  auto p = preview();
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)["samples"].empty()) << "4.9 s is less than 5";
  EXPECT_EQ((*p)["sourceReady"], true);
  EXPECT_EQ((*p)["reason"], "No clean excerpts are available for this speaker. Choose another recording.");
  auto ends = journal.sink().events_named("stage_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields["outcome"], "skipped");
  EXPECT_EQ(ends[0].fields["reason_code"], "insufficient_speech");
}

TEST_F(SamplePreview, ConditionsTheUserCanFixGiveAnUnavailablePreview) {
  struct Case {
    const char* reason;
    std::function<void(SamplePreview&)> arrange;
  };
  // Each row sets up its condition on the running fixture through recording(), which rewrites the
  // audio and the record under the same id and so undoes the row before.
  const Case cases[] = {
      {"Voice enrollment is unavailable for merged recording speakers. Use an original unmerged recording.",
       [](SamplePreview& t) {
         Value m = t.recording(Value::array({preview_turn(0, 20, "A")}));
         m["provenance"]["speaker_diarization"]["recording_local_merge"] = true;
         t.save_memo(m);
       }},
      {"speaker-preview-needs-identification",
       [](SamplePreview& t) {
         Value m = t.recording(Value::array({preview_turn(0, 20, "A")}));
         m["provenance"]["speaker_diarization"].erase("turns");
         t.save_memo(m);
       }},
      {"The normalized source audio is unavailable for this recording",
       [](SamplePreview& t) {
         t.recording(Value::array({preview_turn(0, 20, "A")}));
         std::filesystem::remove(t.wav());
       }},
      {"Install and verify speaker diarization models in Settings to preview voice samples",
       [](SamplePreview& t) {
         t.recording(Value::array({preview_turn(0, 20, "A")}));
         t.models_usable_ = false;
       }},
      {"The saved source audio no longer matches this transcript; restore the original audio before enrolling",
       [](SamplePreview& t) {
         t.recording(Value::array({preview_turn(0, 20, "A")}));
         // A 61-second file has a different digest from the 60-second one recorded in the memo.
         test::write_wav(t.wav(), 61);
       }},
  };
  for (const Case& c : cases) {
    // recording() does not reset this flag, so without this line the row that turns it off would
    // affect the rows after it.
    models_usable_ = true;
    c.arrange(*this);
    // A capture for each row, so the count of one stage_end covers this preview alone.
    runtime_journal::ScopedCapture journal;
    auto p = preview();
    ASSERT_TRUE(p) << c.reason << ": " << p.error().message;
    // The call succeeds and carries the reason in its value; an error is kept for broken data, as
    // the next test shows.
    EXPECT_EQ(*p, unavailable_sample_preview(c.reason));
    auto ends = journal.sink().events_named("stage_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].fields["reason_code"], "source_unavailable") << c.reason;
    EXPECT_EQ(ends[0].fields["outcome"], "skipped");
  }
  // None of these answers was stored, so a preview asked for after the condition is fixed is
  // worked out anew.
  EXPECT_EQ(cached_rows(), 0);
}

TEST_F(SamplePreview, ErrorsEndTheStageAsFailed) {
  // B's turn starts and ends at 20. A broken turn fails the preview even when it belongs to a
  // speaker other than the one asked for.
  recording({preview_turn(0, 20, "A"), preview_turn(20, 20, "B")});
  runtime_journal::ScopedCapture journal;
  auto p = preview();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "Invalid diarization interval");
  auto ends = journal.sink().events_named("stage_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields["outcome"], "failed");
  EXPECT_EQ(ends[0].fields["reason_code"], "voiceprint_sampling_failed");
  // An unknown speaker is an error as well, not a preview with a reason.
  EXPECT_EQ(preview("Nobody").error().message, "Recording speaker not found");
}

}  // namespace
}  // namespace speaker_enrollment
