/*
 * Builds a small two- or three-segment memo, stores speaker attribution for it, damages or edits
 * the memo or its media, and checks what readers of the memo are then given. On the usual path
 * store_attribution writes spans and a receipt into memo_, a test copies memo_ and changes the
 * copy or a file on disk, and timing_validation_view fills in the current flag, the media state
 * and the playback flags. Other tests pass the same memo to the export, pre-edit, history and
 * cloud-word functions. memo_ and the two media files are shared by the cases of a test, so
 * table-driven tests reset them between cases.
 */
#include "transcript_timing/validation_view.h"

#include "timing_fixture.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/pre_edit.h"
#include "transcript_timing/provenance_status.h"

#include <functional>
#include <limits>

namespace transcript_timing::test {
namespace {

// Two segments that meet at 2 s and together cover 0 to 4 s. The tests rely on this order: index 0
// is s1 and index 1 is s2.
class ValidationView : public TimingFixture {
 protected:
  void SetUp() override {
    TimingFixture::SetUp();
    add_segment("s1", "Hello there.", 0, 2);
    add_segment("s2", "How are you?", 2, 4);
  }
  // Offsets are bytes in the text of s2, "How are you?", and the question mark at byte 11 belongs
  // to no word. The gap from 2.9 to 3.1 s lies around 3 s, so turns that change at 3 s give "How"
  // and "are" to the first speaker and "you" to the second.
  const Value kWords = Value{word("How", 0, 3, 2.0, 2.4), word("are", 4, 7, 2.5, 2.9), word("you", 8, 11, 3.1, 3.6)};
};

TEST_F(ValidationView, CurrentSpansAreShownWithPlayback) {
  // One turn covers both segments and no words are passed, so the attribution rests on segment
  // times.
  store_attribution({{0, 4, "S1"}});
  Value m = memo_;
  timing_validation_view(m);
  EXPECT_EQ(m["transcript_spans_current"], true);
  EXPECT_EQ(m["transcript_media_state"], "current");
  for (const auto& seg : m["segments"]) {
    EXPECT_EQ(seg["playback_available"], true);
    EXPECT_EQ(seg["speaker"], "S1");
  }
}

// One sentence over three segments without words, 30 s long: the speaker change between the
// first two segments splits the passage, so the first keeps its own speaker. The view checks the
// stored spans again and must give each the attribution it was stored with.
class SentencePassageView : public TimingFixture {};

TEST_F(SentencePassageView, SegmentLevelSpansKeepTheAttributionOfTheirPassage) {
  add_segment("a", "We began with the budget and", 0, 10);
  add_segment("b", "then the schedule came up and", 10, 20);
  add_segment("c", "we closed on the hiring plan.", 20, 30);
  // The speaker changes at 10 s, exactly where segment a ends, so b and c lie wholly inside the
  // second turn.
  store_attribution({{0, 10, "S1"}, {10, 30, "S2"}});
  const Value stored = memo_["transcript_spans"];
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["speaker"], "S1");
  EXPECT_EQ(stored[1]["speaker"], "S2");
  Value m = memo_;
  timing_validation_view(m);
  ASSERT_EQ(m["transcript_spans_current"], true);
  // Comparing the serialised text covers all members of the three spans, so a changed timing or
  // reason fails here even when the speakers still match.
  EXPECT_EQ(m["transcript_spans"].dump(), stored.dump());
  EXPECT_EQ(m["segments"][0]["speaker"], "S1");
  EXPECT_EQ(m["segments"][2]["speaker"], "S2");
}

TEST_F(ValidationView, HistoricalMarkersFollowTheMediaAndTheReceipt) {
  // `receipt` says whether attribution is stored before the damage. `damage` gets the fixture
  // rather than a memo, so that a case can change either memo_ or a file on disk.
  struct Case {
    const char* what;
    bool receipt;
    std::function<void(TimingFixture&)> damage;
    const char* media;
    bool playback;
    const char* quality;
    const char* reason_code;
    const char* attribution;
  } cases[] = {
      {"no provenance", false, [](TimingFixture&) {}, "current", true, "unknown", "alignment-unavailable", "unresolved"},
      {"source gone", false, [](TimingFixture& f) { std::filesystem::remove(f.source_); }, "missing", false, "unknown",
       "source-media-unavailable", "unresolved"},
      {"stale spans", true, [](TimingFixture& f) { f.memo_["segments"][0]["end"] = 1.5; }, "current", true, "stale",
       "source-correspondence-stale", "stale"},
      {"normalized audio missing", true, [](TimingFixture& f) { std::filesystem::remove(f.normalized()); },
       "normalized-audio-missing", true, "stale", "source-correspondence-stale", "stale"},
  };
  // The memo as SetUp left it, with no receipt yet. Each case starts from this copy, otherwise the
  // receipt or moved time of one case would leak into the next.
  const Value fresh = memo_;
  for (const auto& c : cases) {
    memo_ = fresh;
    // Two of the cases delete one of these files, so both have to exist again before the next case
    // stores its receipt.
    write_file(source_, "source media bytes");
    write_file(normalized(), "normalized audio bytes");
    if (c.receipt) store_attribution({{0, 4, "S1"}});
    // Damage follows the receipt, which therefore describes the undamaged state. In the stale
    // case, moving the end of s1 from 2 to 1.5 is enough to make the stored spans out of date.
    c.damage(*this);
    Value m = memo_;
    timing_validation_view(m);
    EXPECT_EQ(m["transcript_spans_current"], false) << c.what;
    EXPECT_EQ(m["transcript_media_state"], c.media) << c.what;
    const Value& seg = m["segments"][0];
    // Playback depends on the source file here: it stays true when just the normalized audio is
    // gone and turns false when the source is gone.
    EXPECT_EQ(seg["playback_available"], c.playback) << c.what;
    // Quality tells two situations apart: "unknown" where there was no receipt at all, "stale"
    // where one was stored but no longer matches.
    EXPECT_EQ(seg["timing"]["quality"], c.quality) << c.what;
    EXPECT_EQ(seg["timing"]["reason_code"], c.reason_code) << c.what;
    EXPECT_EQ(seg["timing"]["source"], "historical-asr") << c.what;
    EXPECT_EQ(seg["speaker_attribution"]["state"], c.attribution) << c.what;
  }
}

TEST_F(ValidationView, UntimedSegmentsAndEmptyTranscripts) {
  // An interval of zero length, one that begins before 0, one whose start is a string, and an
  // entry that is not an object. None of them gives a usable interval, hence the granularity
  // "none".
  memo_["segments"] = j(R"([{"id":"a","start":1,"end":1},{"id":"b","start":-1,"end":2},{"id":"c","start":"0","end":1},null])");
  timing_validation_view(memo_);
  for (const auto& seg : memo_["segments"]) EXPECT_EQ(seg["timing"]["granularity"], "none") << seg.dump();
  Value empty = j(R"({"id":"memo-1","segments":[]})");
  timing_validation_view(empty);
  EXPECT_EQ(empty.size(), 4u);  // id, segments and the two memo-level members
}

TEST_F(ValidationView, DisplaySegmentsShowFullyWordTimedSegmentsAsTheirEntries) {
  // Words are given for s2 alone; the null stands for s1. With the turn change at 3 s, s2 falls
  // into "How are " and "you?", while s1 is shown whole, which makes three entries.
  store_attribution({{0, 3, "S1"}, {3, 5, "S2"}}, {Value(), kWords});
  auto shown = display_segments(memo_);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["id"], "s1");
  EXPECT_EQ(shown[1]["timing"]["granularity"], "word");
  EXPECT_EQ(shown[2]["text"], "you?");
  auto words = validated_segment_words(memo_, memo_["segments"][1], 600);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->size(), 3u);
  // s1 has attribution but no words, so there is nothing to return for it.
  EXPECT_FALSE(validated_segment_words(memo_, memo_["segments"][0], 600));
}

// What a subtitle export is given: id, text, times and the timing basis of each piece.
TEST_F(ValidationView, TimedExportSegmentsCarryTheirTimingBasis) {
  struct Piece {
    std::string id;  // "span:" for a timed entry
    std::string text;
    const char* granularity;  // of its `timing`; null when it has none
  };
  struct Case {
    const char* what;
    // Receives a copy of memo_ made before it runs. store_attribution writes into memo_ and not
    // into that copy, so the cases that use it assign memo_ to the copy again before making their
    // own change.
    std::function<void(Value&)> prepare;
    std::vector<Piece> expected;
  } cases[] = {
      {"no timing contract: the segments as they are",
       [](Value& m) { m["transcript_spans"] = Value::array({Value{{"source_segment_id", "s1"}}}); },
       {{"s1", "Hello there.", nullptr}, {"s2", "How are you?", nullptr}}},
      {"segment-level spans: whole segments with utterance timing",
       [this](Value& m) {
         store_attribution({{0, 4, "S1"}});
         m = memo_;
       },
       {{"s1", "Hello there.", "utterance"}, {"s2", "How are you?", "utterance"}}},
      {"validated words: the segment in its word-timed pieces",
       [this](Value& m) {
         store_attribution({{0, 3, "S1"}, {3, 5, "S2"}}, {Value(), kWords});
         m = memo_;
       },
       {{"s1", "Hello there.", "utterance"}, {"span:", "How are ", "word"}, {"span:", "you?", "word"}}},
      {"a text edit: the spans carried to the new text",
       [this](Value& m) {
         store_attribution({{0, 3, "S1"}, {3, 5, "S2"}}, {Value(), kWords});
         m = memo_;
         // The text changes after the receipt but the times do not, so the spans can still be
         // carried over, and s2 keeps its word-timed pieces.
         m["segments"][0]["text"] = "Hello again.";
       },
       {{"s1", "Hello again.", "utterance"}, {"span:", "How are ", "word"}, {"span:", "you?", "word"}}},
      {"times moved after the receipt: the segments as they are",
       [this](Value& m) {
         store_attribution({{0, 3, "S1"}, {3, 5, "S2"}}, {Value(), kWords});
         m = memo_;
         // One moved time in s1 is enough to drop the spans of the whole memo: s2 did not change,
         // yet it too comes back as a plain segment without timing.
         m["segments"][0]["end"] = 1.5;
       },
       {{"s1", "Hello there.", nullptr}, {"s2", "How are you?", nullptr}}},
      {"media replaced: the segments as they are",
       [this](Value& m) {
         store_attribution({{0, 4, "S1"}});
         m = memo_;
         // The file still exists but its bytes differ, so the change can't be noticed by a check
         // for presence.
         write_file(source_, "other media bytes");
       },
       {{"s1", "Hello there.", nullptr}, {"s2", "How are you?", nullptr}}},
  };
  for (const auto& c : cases) {
    // Called by hand to give each case a fresh memo and fresh media. The test framework also calls
    // SetUp before the first round and TearDown after the last, so both must bear running twice in
    // a row. A failed ASSERT leaves the loop before the TearDown below, and the framework's own
    // call then does the cleaning up.
    SetUp();
    Value m = memo_;
    c.prepare(m);
    // Removes timing already stored on the segments, so that a timing found on a whole segment
    // below was added by segment_timing_quality.
    for (auto& seg : m["segments"]) seg.erase("timing");
    const auto pieces = segment_timing_quality(m);
    ASSERT_EQ(pieces.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Value& p = pieces[i];
      const auto& e = c.expected[i];
      ASSERT_TRUE(p.is_object() && p["id"].is_string()) << c.what;
      // Compared as a prefix because the rest of a generated span id is not fixed by the table.
      EXPECT_TRUE(p["id"].get<std::string>().starts_with(e.id)) << c.what << " #" << i;
      EXPECT_EQ(p["text"], e.text) << c.what << " #" << i;
      EXPECT_TRUE(p["start"].is_number() && p["end"].is_number()) << c.what << " #" << i;
      // A null granularity asserts that the piece has no timing at all, which is stricter than
      // having a timing without a granularity.
      if (e.granularity)
        EXPECT_EQ(core::json::member(core::json::member(p, "timing"), "granularity"), e.granularity) << c.what << " #" << i;
      else
        EXPECT_FALSE(p.contains("timing")) << c.what << " #" << i;
    }
    // The two cases with word-timed pieces are the ones that expect three. Their last piece ends
    // at 3.6, where "you" ends, and not at 4, where the segment ends.
    if (c.expected.size() == 3) {
      // Word pieces take the times of their words.
      EXPECT_EQ(pieces[1]["start"], 2.0);
      EXPECT_EQ(pieces[2]["end"], 3.6);
    }
    TearDown();
  }
}

// Folded spans of an edit whose text went back to what was recognised: no edit to carry, but the
// spans are checked through the pre-edit view, which unfolds them, as every other caller does.
TEST_F(ValidationView, NestedSpansWithoutEditsAreCheckedUnfolded) {
  store_attribution({{0, 3, "S1"}, {3, 5, "S2"}}, {Value(), kWords});
  Value edited = memo_;
  edited["segments"][1]["text"] = "How are ya?";
  // Checking an edited copy is a way to obtain folded spans. They are then put into a memo that
  // still has the recognised text, which gives nested spans without an edit.
  auto folded = timing_provenance_status(edited, true);
  ASSERT_TRUE(folded);
  Value m = memo_;
  m["transcript_spans"] = *folded;
  ASSERT_TRUE(has_nested_spans(m));
  // The expected memo is assembled step by step from the functions the view should agree with:
  // check the spans, copy their attribution to the segments, store them, mark playback.
  Value expected = m;
  auto spans = timing_provenance_status(expected, true);
  ASSERT_TRUE(spans);
  // Has to come before the next line, which moves the spans away.
  apply_span_attribution_to_segments(expected, *spans);
  expected["transcript_spans"] = std::move(*spans);
  for (auto& seg : expected["segments"]) seg["playback_available"] = true;
  timing_validation_view(m);
  EXPECT_EQ(m["transcript_spans_current"], true);
  EXPECT_EQ(m["transcript_spans"].dump(), expected["transcript_spans"].dump());
  EXPECT_EQ(m["segments"].dump(), expected["segments"].dump());
}

TEST_F(ValidationView, HistoryKeepsThreeEntriesAndMarksTheReceiptStale) {
  store_attribution({{0, 4, "S1"}});
  for (int i = 0; i < 4; ++i) append_timing_history(memo_, "speaker-merge-" + std::to_string(i));
  ASSERT_EQ(memo_["transcript_timing_history"].size(), 3u);
  // Four entries were appended and three are kept. The oldest, number 0, is dropped, so the list
  // now starts with number 1.
  EXPECT_EQ(memo_["transcript_timing_history"][0]["reason"], "speaker-merge-1");
  EXPECT_EQ(memo_["provenance"]["transcript_timing"]["validation"]["status"], "stale");
  EXPECT_EQ(memo_["transcript_spans_current"], false);

  Value edit = memo_;
  // Clears the history and resets the status left by the appends above. Otherwise the checks below
  // could not tell whether the manual text edit had added an entry or marked the receipt stale.
  edit.erase("transcript_timing_history");
  edit["provenance"]["transcript_timing"]["validation"]["status"] = "validated";
  append_timing_history(edit, "manual-text-edit");
  EXPECT_FALSE(edit.contains("transcript_timing_history"));
  EXPECT_EQ(edit["provenance"]["transcript_timing"]["validation"]["status"], "validated");
  EXPECT_TRUE(edit.contains("transcript_media_state"));

  // With no receipt and no spans there is nothing to record, and the call must not create empty
  // members for them.
  Value none = j(R"({"id":"x","segments":[]})");
  append_timing_history(none, "speaker-merge");
  EXPECT_FALSE(none.contains("transcript_timing_history"));
  EXPECT_FALSE(none.contains("provenance"));
}

TEST_F(ValidationView, AStaleReceiptTakesBackItsStatusAfterATextEditOnly) {
  store_attribution({{0, 4, "S1"}});
  const Value receipt = memo_["provenance"]["transcript_timing"];
  // The status is "partial" because the segments have timing but no validated words. This is the
  // value that has to come back below.
  ASSERT_EQ(receipt["validation"]["status"], "partial");
  // The two reasons differ by one word: the exact reason "manual-text-edit" allows the status to
  // return, and "text-edit" does not.
  for (auto [reason, restored] : {std::pair{"text-edit", false}, std::pair{"manual-text-edit", true}}) {
    Value m = memo_;
    // The history entry holds the receipt as it was before it went stale, which is where the
    // earlier status can be found. The spans are unchanged.
    m["transcript_timing_history"] = Value{{{"receipt", receipt}, {"spans", m["transcript_spans"]}, {"reason", reason}}};
    m["provenance"]["transcript_timing"]["validation"]["status"] = "stale";
    EXPECT_EQ(restorable_validation_status(m).has_value(), restored) << reason;
    timing_validation_view(m);
    EXPECT_EQ(m["transcript_spans_current"], restored) << reason;
    // The view writes the restored status into the memo it was given; it does not merely report
    // the spans as current.
    EXPECT_EQ(m["provenance"]["transcript_timing"]["validation"]["status"], restored ? "partial" : "stale") << reason;
  }
}

TEST_F(ValidationView, PreEditViewNeedsTheSameSegmentsAndTimes) {
  store_attribution({{0, 4, "S1"}});
  EXPECT_FALSE(pre_edit_timing_view(memo_));  // nothing edited
  Value edited = memo_;
  edited["segments"][0]["text"] = "Hello!";
  edited["segments"][0]["recognition"] = {{"edited", true}};
  auto view = pre_edit_timing_view(edited);
  ASSERT_TRUE(view);
  // One flag per segment in segment order, the same form that apply_text_edit_spans takes.
  EXPECT_EQ(view->edited, (std::vector<bool>{true, false}));
  EXPECT_EQ(view->memo["segments"][0]["text"], "Hello there.");
  EXPECT_FALSE(view->memo["segments"][0].contains("recognition"));
  ASSERT_TRUE(pre_edit_spans(edited));
  // Both copies below keep the edit of s1, so a refusal comes from the moved time or the added
  // segment and not from the absence of an edit.
  Value moved = edited;
  moved["segments"][1]["end"] = 5;
  EXPECT_FALSE(pre_edit_timing_view(moved));
  Value split = edited;
  split["segments"].push_back(split["segments"][1]);
  EXPECT_FALSE(pre_edit_timing_view(split));
}

TEST_F(ValidationView, CloudWordValidationTrustsOnlyCurrentCloudWords) {
  // A local transcript: segment timing only.
  memo_["segments"][1]["asr_source"] = {{"interval_fallback", true}};
  memo_["segments"][0]["recognition"] = {{"summary_eligible", false}};
  auto local = validate_cloud_words(memo_, audio_sha(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(local.provenance["alignment"], j(R"({"provider":"asr-segments","version":"1"})"));
  // Each marker set above leads to its own reason: `summary_eligible` false on s1 to this one,
  // `interval_fallback` on s2 to the next.
  EXPECT_EQ(local.entries[0].reason, "asr-output-unavailable");
  EXPECT_EQ(local.entries[1].reason, "asr-source-localization-unavailable");
  // The infinite length passed in has to come out as null, since JSON has no number for infinity.
  EXPECT_TRUE(local.provenance["duration_seconds"].is_null());
  EXPECT_EQ(local.provenance["validation"], j(R"({"policy":"timing-validation-v1","status":"partial","validated_sources":0,
                                                  "source_count":2,"human_accuracy":"unverified"})"));
  auto none = validate_cloud_words(j(R"({"id":"x"})"), "h", 1);
  EXPECT_TRUE(none.entries.empty());
  // With no segments there is no source that lacks words, so the result counts as "validated",
  // unlike the 0 of 2 above, which is "partial".
  EXPECT_EQ(none.provenance["validation"]["status"], "validated");

  // A cloud transcript whose stored words are current: they come back validated.
  memo_["segments"][1].erase("asr_source");
  // Both markers are removed before attribution is stored, so the receipt is made for plain
  // segments.
  memo_["segments"][0].erase("recognition");
  store_attribution({{0, 3, "S1"}, {3, 5, "S2"}}, {Value(), kWords});
  auto cloud = validate_cloud_words(memo_, audio_sha(), 600);
  EXPECT_EQ(cloud.provenance["alignment"]["provider"], "cloud-asr-validated-words");
  // s1 has no stored words and falls back to segment timing, although the provider for the memo as
  // a whole is now the cloud one.
  EXPECT_EQ(cloud.entries[0].reason, "asr-segment-timing");
  EXPECT_EQ(cloud.entries[1].status, "validated");
  EXPECT_EQ(cloud.entries[1].words, kWords);
  // After a text edit the receipt is no longer current: not trusted.
  memo_["segments"][1]["text"] = "How are ya?";
  auto edited = validate_cloud_words(memo_, audio_sha(), 600);
  // The provider changes back for the whole memo, even though the text of just one segment was
  // edited.
  EXPECT_EQ(edited.provenance["alignment"]["provider"], "asr-segments");
  EXPECT_EQ(edited.entries[1].reason, "asr-segment-timing");
}

}  // namespace
}  // namespace transcript_timing::test
