/*
 * Checks what happens to stored spans when a segment's text is edited by hand. The spans of an
 * edited segment collapse into one stale span over the whole new text, which keeps the speaker if
 * they agreed on it; other spans pass through as they were. The flags that mark edited segments
 * are matched to the segments by position.
 */
#include "transcript_timing/text_edits.h"

#include <gtest/gtest.h>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

// Each span brings one candidate with 1.0 s of overlap and covers bytes 3 to 5, so summed seconds
// and a widened range are easy to tell from copied ones.
Value span(const char* id, const char* segment, const char* speaker, const char* basis) {
  return Value{{"id", id},
               {"source_segment_id", segment},
               {"speaker", speaker},
               {"speaker_basis", basis},
               {"source_span", {{"source_id", "sid"}, {"start", 3}, {"end", 5}}},
               {"timing", {{"method", "m"}, {"version", "tv"}, {"source_version", "sv"}}},
               {"reading_turn_start", true},
               {"speaker_attribution",
                {{"state", "assigned"},
                 {"speaker", speaker},
                 {"basis", basis},
                 {"candidates", Value{{{"speaker", speaker}, {"overlap_seconds", 1.0}}}},
                 {"source_version", "AV"}}}};
}

Value memo_with(Value spans) {
  Value memo = j(R"({"segments":[{"id":"a","text":"café au lait","start":0,"end":3,"recognition":{"r":2}},
                                 {"id":"b","text":"Two","start":3,"end":4}]})");
  memo["transcript_spans"] = std::move(spans);
  return memo;
}

TEST(TextEditSpans, AgreeingSpansKeepTheirSpeaker) {
  Value spans{span("p1", "a", "S1", "word-nearest"), span("p2", "a", "S1", "word-overlap"), span("p3", "a", "S1", "word-nearest"),
              span("q", "b", "S2", "segment-overlap")};
  const Value memo = memo_with(spans);
  auto out = apply_text_edit_spans(memo, {true, false}, spans);
  ASSERT_EQ(out.size(), 2u);
  const Value& e = out[0];
  // The new id is built from the first of the replaced spans.
  EXPECT_EQ(e["id"], "p1:edited");
  EXPECT_EQ(e["speaker"], "S1");
  // The first and third spans have the weaker basis "word-nearest"; the middle one's overlap
  // decides the result.
  EXPECT_EQ(e["speaker_basis"], "word-overlap");
  // The seconds of the three spans are added up for their common speaker: 1 + 1 + 1 = 3.
  EXPECT_EQ(e["speaker_attribution"]["candidates"], j(R"([{"speaker":"S1","overlap_seconds":3.0}])"));
  EXPECT_EQ(e["timing"]["quality"], "stale");
  EXPECT_EQ(e["timing"]["reason"], "manual-text-edit");
  EXPECT_EQ(e["timing"]["version"], "tv");
  EXPECT_EQ(e["source_span"], j(R"({"source_id":"sid","start":0,"end":13})"));  // "é" counts two bytes
  // The replaced spans are kept whole inside the new one, so the timing from before the edit can
  // still be recovered.
  EXPECT_EQ(e["aligned_spans"], (Value{spans[0], spans[1], spans[2]}));
  EXPECT_EQ(e["recognition"], j(R"({"r":2})"));
  EXPECT_EQ(e["alignment_words"], Value::array());
  EXPECT_EQ(out[1], spans[3]);
}

TEST(TextEditSpans, DisagreeingSpansLoseTheSpeaker) {
  Value spans{span("p1", "a", "S1", "word-overlap"), span("p2", "a", "S2", "word-overlap")};
  auto out = apply_text_edit_spans(memo_with(spans), {true, false}, spans);
  ASSERT_EQ(out.size(), 1u);
  // The lost speaker is an empty string, not null. The attribution is replaced by a stale one
  // without candidates, and just its source version is carried over.
  EXPECT_EQ(out[0]["speaker"], "");
  EXPECT_EQ(out[0]["speaker_basis"], "unresolved");
  EXPECT_EQ(out[0]["speaker_attribution"],
            j(R"({"state":"stale","reason":"manual-text-edit","candidates":[],"source_version":"AV"})"));
}

TEST(TextEditSpans, UneditedAndSpanlessSegmentsKeepTheirSpansInOrder) {
  // Spans are taken in order alongside the segments. The first one belongs to "b", so edited "a"
  // finds nothing to replace and no empty span is made for it; the last one must not be lost.
  Value spans{span("q", "b", "S2", "segment-overlap"), span("z", "zz", "S3", "segment-overlap")};
  auto out = apply_text_edit_spans(memo_with(spans), {true, false}, spans);
  // "a" is edited but has no spans at the cursor; "b" is not edited; "zz" belongs to no segment.
  EXPECT_EQ(out, spans);
}

TEST(SegmentTextEdits, CopyTextAndRecognitionThenCarryTheSpans) {
  Value target = memo_with(Value{span("p1", "a", "S1", "word-overlap")});
  Value edited = target;
  edited["segments"][0]["text"] = "Coffee";
  edited["segments"][0]["edited"] = true;
  // A missing recognition has to be removed from the target as well; leaving the old one would
  // describe text that is gone.
  edited["segments"][0].erase("recognition");
  // This segment's flag is false, so its change must not reach the target.
  edited["segments"][1]["text"] = "ignored";
  apply_segment_text_edits(edited, target, {true, false});
  EXPECT_EQ(target["segments"][0]["text"], "Coffee");
  EXPECT_EQ(target["segments"][0]["edited"], true);
  EXPECT_FALSE(target["segments"][0].contains("recognition"));
  EXPECT_EQ(target["segments"][1]["text"], "Two");
  ASSERT_EQ(target["transcript_spans"].size(), 1u);
  // The span carries the new text, so the segment's text has to be copied before the spans are
  // rebuilt.
  EXPECT_EQ(target["transcript_spans"][0]["text"], "Coffee");
  EXPECT_EQ(target["transcript_spans"][0]["speaker"], "S1");
  EXPECT_TRUE(target["transcript_spans"][0]["recognition"].is_null());
}

}  // namespace
}  // namespace transcript_timing::test
