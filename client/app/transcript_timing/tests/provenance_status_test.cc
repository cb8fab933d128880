/*
 * Checks when stored transcript spans may still be shown for a memo, and what is recomputed on the
 * way. The fixture builds a memo of three segments, store_attribution adds spans and their
 * receipt, and the tests then change text, spans, media or receipt and check again. An empty
 * result means that the spans no longer fit; otherwise the spans come back with freshly computed
 * attribution, which can also be carried onto the segments. The checks that write in place are
 * held against those that return a copy.
 */
#include "transcript_timing/provenance_status.h"

#include "timing_fixture.h"
#include "cloud_asr/cloud_timing.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/validation_view.h"

#include <functional>

namespace transcript_timing::test {
namespace {

// SetUp leaves out the spans on purpose: tests choose between word-timed and segment-level
// attribution, and some change segment ids before storing.
class ProvenanceStatus : public TimingFixture {
 protected:
  void SetUp() override {
    TimingFixture::SetUp();
    add_segment("s1", "Hello there.", 0, 2);
    add_segment("s2", "How are you?", 2, 4);
    add_segment("s3", "Fine.", 4, 5);
  }
  // s2 carries validated words in two passages (the speaker changes inside it).
  void store_word_timed() {
    // The word lists run parallel to the segments: none for s1, three words for s2, and s3 is left
    // off the end. The change at 3 s falls between "are", ending at 2.9, and "you", starting at
    // 3.1, so s2 becomes two spans and the memo has four.
    store_attribution({{0, 3, "S1"}, {3, 5, "S2"}},
                      {Value(), Value{word("How", 0, 3, 2.0, 2.4), word("are", 4, 7, 2.5, 2.9), word("you", 8, 11, 3.1, 3.6)}});
  }
};

TEST_F(ProvenanceStatus, FreshlyStoredSpansCheckAgain) {
  store_word_timed();
  auto spans = timing_provenance_status(memo_, true);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 4u);
  EXPECT_EQ(*spans, memo_["transcript_spans"]);  // the recomputed attribution is the stored one
  EXPECT_EQ((*spans)[1]["timing"]["granularity"], "word");
  EXPECT_EQ((*spans)[2]["speaker"], "S2");
}

TEST_F(ProvenanceStatus, CheckingInPlaceGivesTheSameSpansAndLeavesFailuresUntouched) {
  store_word_timed();
  // A wrong speaker is no reason to refuse the spans, since it is derived from the turns: the
  // check replaces it with S1.
  memo_["transcript_spans"][1]["speaker"] = "someone else";  // recomputed on the check
  Value in_place = memo_;
  ASSERT_TRUE(recheck_stored_spans_in_place(in_place, true));
  EXPECT_EQ(in_place["transcript_spans"], *recheck_stored_spans(memo_, true));
  EXPECT_EQ(in_place["transcript_spans"][1]["speaker"], "S1");
  Value broken = memo_;
  // "Fine." has five bytes, so an end of 2 leaves text uncovered. The damage sits in the last
  // span, after three good ones, so anything written before the failure was noticed would show up
  // in the comparison with before.
  broken["transcript_spans"][3]["source_span"]["end"] = 2;
  const Value before = broken;
  EXPECT_FALSE(recheck_stored_spans_in_place(broken, true));
  EXPECT_EQ(broken, before);
}

// The view checks in place and carries the attribution onto the segments in the same pass; it
// must give exactly what the separate steps give, ids of every kind and shared ids included.
TEST_F(ProvenanceStatus, CheckingInPlaceCarriesAttributionAsTheSeparateStepsDo) {
  struct Case {
    const char* what;
    std::function<void()> store;
  } cases[] = {
      {"word timed", [this] { store_word_timed(); }},
      {"segment level", [this] { store_attribution({{0, 2.5, "S1"}, {2.5, 5, "S2"}}); }},
      // s2 in one word-timed span: its segment holds that span's roll-up already, but not its speaker.
      {"one word span",
       [this] {
         store_attribution({{0, 5, "S1"}},
                           {Value(), Value{word("How", 0, 3, 2.0, 2.4), word("are", 4, 7, 2.5, 2.9), word("you", 8, 11, 3.1, 3.6)}});
         // Has to follow the store, since the attribution is copied from the span that the store
         // creates.
         memo_["segments"][1]["speaker_attribution"] = memo_["transcript_spans"][1]["speaker_attribution"];
       }},
      {"shared id",
       [this] {
         // Changed before storing, so that the new spans carry the shared id too.
         memo_["segments"][2]["id"] = "s1";
         store_word_timed();
       }},
      {"whole-number and float ids",
       [this] {
         // 7 and 7.0 are equal as numbers but have to stay two ids. s2 has two spans and takes no
         // speaker, so the test below passes just when at least one of these two segments does.
         memo_["segments"][0]["id"] = 7;
         memo_["segments"][2]["id"] = 7.0;
         store_word_timed();
       }},
  };
  // The members written in place are found while reading, or added when missing.
  const std::function<void(Value&)> variants[] = {
      [](Value&) {},
      [](Value& memo) {
        // Without these members the check has to insert them, and the byte comparison below then
        // also covers where they end up.
        for (auto& span : memo["transcript_spans"])
          for (auto key : {"speaker", "speaker_basis", "speaker_attribution", "reading_turn_start"}) span.erase(key);
        for (auto& seg : memo["segments"])
          for (auto key : {"speaker", "speaker_basis", "speaker_attribution"}) seg.erase(key);
      },
      [](Value& memo) {
        // Segments holding a larger record of another shape than the one carried onto them.
        for (auto& seg : memo["segments"])
          seg["speaker_attribution"] = vtest::json(
              R"({"a":1,"candidates":[{"overlap_seconds":1,"speaker":"X"},{"overlap_seconds":2.5,"speaker":"Y"},{"x":1}],)"
              R"("reason":"a reason text too long to be kept inside the string","state":7,"zz":[1]})");
      },
  };
  for (const auto& c : cases)
    for (const auto& variant : variants) {
      // Stores and variants both change memo_, ids included, so each pairing starts from a newly
      // built fixture.
      SetUp();
      c.store();
      // Marks the segments and spans with speakers that no turn has, so a value that was not
      // recomputed can be told from one that was.
      for (auto& seg : memo_["segments"]) seg["speaker"] = "old";
      for (auto& span : memo_["transcript_spans"]) span["speaker"] = "someone else";
      variant(memo_);
      Value in_place = memo_;
      ASSERT_TRUE(recheck_stored_spans_in_place(in_place, true)) << c.what;
      Value separate = memo_;
      auto spans = recheck_stored_spans(separate, true);
      ASSERT_TRUE(spans) << c.what;
      // Takes the spans by reference and so has to come before the move below empties them.
      apply_span_attribution_to_segments(separate, *spans);
      separate["transcript_spans"] = std::move(*spans);
      // Comparing the written text is stricter than comparing values: 1 and 1.0 are equal as
      // values but are written differently.
      EXPECT_EQ(in_place.dump(), separate.dump()) << c.what;
      bool carried = false;
      for (const auto& seg : in_place["segments"])
        carried = carried || (core::json::member(seg, "speaker").is_string() && core::json::member(seg, "speaker") != "old");
      // With the shared id, s1 and s3 both claim two spans, and s2 has two of its own, so no
      // segment has a single span to take a speaker from. In the other cases at least one has.
      EXPECT_EQ(carried, std::string_view(c.what) != "shared id") << c.what;
      // Seen again, a memo that holds the attribution already stays as it is, to the byte.
      Value again = in_place;
      ASSERT_TRUE(recheck_stored_spans_in_place(again, true)) << c.what;
      EXPECT_EQ(again.dump(), in_place.dump()) << c.what;
      TearDown();
    }
}

// Each case breaks one rule: ids are unique, the spans cover the segment text without gaps, and
// the display interval matches the segment. For example, a start of 9 skips the first byte of
// "you" at 8, and "Fine." needs an end of 5, not 4.
TEST_F(ProvenanceStatus, SpansThatNoLongerCorrespondGiveNothing) {
  store_word_timed();
  struct Case {
    const char* what;
    std::function<void(Value&)> apply;
  } cases[] = {
      {"duplicate id", [](Value& m) { m["transcript_spans"][2]["id"] = m["transcript_spans"][1]["id"]; }},
      {"gap between spans", [](Value& m) { m["transcript_spans"][2]["source_span"]["start"] = 9; }},
      {"short of the text end", [](Value& m) { m["transcript_spans"][3]["source_span"]["end"] = 4; }},
      {"validated beside stale", [](Value& m) { m["transcript_spans"][2]["timing"]["quality"] = "stale"; }},
      {"unknown quality", [](Value& m) { m["transcript_spans"][0]["timing"]["quality"] = "great"; }},
      {"span left over", [](Value& m) { m["transcript_spans"].push_back(m["transcript_spans"][0]); }},
      {"display moved", [](Value& m) { m["transcript_spans"][0]["display_interval"]["end"] = 2.5; }},
      {"empty turn speaker",
       [](Value& m) {
         m["provenance"]["transcript_timing"]["diarization"]["turns"][0]["speaker"] = "";
         // The diarization is stored in two places. Both are changed alike, so it is the empty
         // label that is refused and not a difference between the two.
         m["provenance"]["speaker_diarization"] = m["provenance"]["transcript_timing"]["diarization"];
       }},
      {"marked not current", [](Value& m) { m["transcript_spans_current"] = false; }},
  };
  for (const auto& c : cases) {
    Value m = memo_;
    c.apply(m);
    EXPECT_FALSE(timing_provenance_status(m, true)) << c.what;
  }
}

TEST_F(ProvenanceStatus, StrictFormNeedsTheMediaLenientDoesNot) {
  store_attribution({{0, 5, "S1"}});
  // The spans stay intact and just the recording goes, which separates the strict form (true) from
  // the lenient one (false).
  std::filesystem::remove(source_);
  EXPECT_FALSE(timing_provenance_status(memo_, true));
  EXPECT_TRUE(timing_provenance_status(memo_, false));
  EXPECT_TRUE(refreshed_timing_memo(memo_));
  EXPECT_FALSE(local_media_current(memo_));
}

TEST_F(ProvenanceStatus, TextEditsCarryVerifiedSpansToTheNewText) {
  store_word_timed();
  memo_["segments"][1]["text"] = "How are ya?";
  // Shows that the edit did invalidate the receipt, so the spans below come through the path for
  // changed texts and not the ordinary one.
  ASSERT_FALSE(timing_receipt_current(memo_));
  auto spans = timing_provenance_status(memo_, true);
  ASSERT_TRUE(spans);
  // The two passages of s2 no longer match its words, so they fold into one stale span over the
  // new text and are kept under aligned_spans: four spans become three.
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[1]["text"], "How are ya?");
  EXPECT_EQ((*spans)[1]["timing"]["quality"], "stale");
  EXPECT_EQ((*spans)[1]["aligned_spans"].size(), 2u);
  // The edited, folded spans still check on the next view.
  memo_["transcript_spans"] = *spans;
  EXPECT_TRUE(timing_provenance_status(memo_, true));
}

TEST_F(ProvenanceStatus, SegmentsTakeTheAttributionOfTheirOnlyPlainSpan) {
  // Segments "a" and 7 each have one plain span and take its speaker. "c" has two spans, and the
  // last segment's span has an array id and aligned_spans, so both keep "old".
  Value m = j(R"({"segments":[{"id":"a","speaker":"old"},{"id":7,"speaker":"old"},{"id":"c","speaker":"old"},{"id":[1],"speaker":"old"}]})");
  const Value spans = j(R"([
    {"source_segment_id":"a","speaker":"S1","speaker_basis":"segment-overlap","speaker_attribution":{"state":"assigned"}},
    {"source_segment_id":7,"speaker":"S2","speaker_attribution":{"state":"assigned"}},
    {"source_segment_id":"c","speaker":"S3","speaker_attribution":{"state":"assigned"}},
    {"source_segment_id":"c","speaker":"S3","speaker_attribution":{"state":"assigned"}},
    {"source_segment_id":[1],"speaker":"S4","speaker_attribution":{"state":"assigned"},"aligned_spans":[]}])");
  apply_span_attribution_to_segments(m, spans);
  EXPECT_EQ(m["segments"][0]["speaker"], "S1");
  EXPECT_EQ(m["segments"][1]["speaker"], "S2");
  // The span for 7 has no basis, so none may appear on the segment.
  EXPECT_TRUE(m["segments"][1]["speaker_basis"].is_null());
  EXPECT_EQ(m["segments"][2]["speaker"], "old");
  EXPECT_EQ(m["segments"][3]["speaker"], "old");
}

TEST_F(ProvenanceStatus, TimedExportsAreRefusedWhenTheMediaChangedOrWentMissing) {
  EXPECT_FALSE(timed_export_blocker(memo_));
  // Changed content and a missing file give different messages, so the file is overwritten first
  // and removed afterwards.
  write_file(source_, "a different recording");
  EXPECT_EQ(timed_export_blocker(memo_),
            "Recording media changed. Retranscribe the current audio before exporting timed subtitles.");
  std::filesystem::remove(source_);
  EXPECT_EQ(timed_export_blocker(memo_),
            "Recording media is unavailable. Restore the original file before exporting timed subtitles.");
}

TEST_F(ProvenanceStatus, CloudReceiptsAreAnsweredByTheCloudCheck) {
  store_attribution({{0, 5, "S1"}});
  memo_["provenance"]["transcript_timing"]["contract"] = "cloud-audio-v1";
  // Marked not current, the spans are refused while no cloud check is installed; an answer below
  // can therefore come from the callback alone.
  memo_["transcript_spans_current"] = false;
  EXPECT_FALSE(timing_provenance_status(memo_, true));
  cloud_asr::set_cloud_timing_check([](const Value&) { return std::optional<Value>(Value::array({Value{{"id", "c"}}})); });
  auto spans = timing_provenance_status(memo_, true);
  // The callback is global. It is removed before the ASSERT, which would leave the test on failure
  // and let the callback reach later tests.
  cloud_asr::set_cloud_timing_check({});
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->size(), 1u);
}

}  // namespace
}  // namespace transcript_timing::test
