/*
 * Checks the spans built from a segment's byte range: their text, times, speaker basis, reason
 * code and id. The single call build_transcript_span is tested directly and then serves as the
 * yardstick for TranscriptSpanBuilder, which reuses one memo and provenance for many segments. The
 * ranges are byte offsets into the segment's text, so multi-byte characters matter.
 */
#include "transcript_timing/spans.h"

#include <gtest/gtest.h>

#include <tuple>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

// The digest of the alignment part becomes a span's timing version, and `source_version` goes into
// its source id, so a change to either shows up in the spans.
const Value kProvenance = Value{{"source_version", "v1"}, {"alignment", {{"provider", "asr-segments"}, {"version", "1"}}}};

TEST(TranscriptSpan, SegmentWithoutWordsCoversItsWholeText) {
  const Value memo = j(R"({"id":"m"})");
  const Value seg = j(R"({"id":"s","text":"Hello.","start":1,"end":2,"recognition":{"r":1}})");
  auto span = build_transcript_span(memo, seg, kProvenance, 0, 6, Value::array(), j(R"({"state":"assigned","speaker":"S1"})"),
                                    "unknown", "asr-segment-timing");
  EXPECT_EQ(span["text"], "Hello.");
  EXPECT_EQ(span["timing"]["granularity"], "utterance");
  EXPECT_EQ(span["timing"]["source"], "asr-passage");
  EXPECT_EQ(span["timing"]["reason_code"], "asr-segment-timing");
  EXPECT_EQ(span["timing"]["version"], json_sha256(kProvenance["alignment"]));
  // The attribution names a speaker but gives no basis, and there are no words, so the label is
  // put down to the engine.
  EXPECT_EQ(span["speaker_basis"], "engine-segment-label");
  EXPECT_EQ(span["alignment_words"], Value::array());
  EXPECT_EQ(span["recognition"], seg["recognition"]);
  const std::string source_id = segment_source_id(memo, "v1", seg);
  EXPECT_EQ(span["source_span"], (Value{{"source_id", source_id}, {"source_version", "v1"}, {"position_unit", "utf8-byte"},
                                        {"start", 0}, {"end", 6}}));
  // The id is a digest of the source id and the two byte offsets, so it can be worked out again
  // from the stored span.
  EXPECT_EQ(span["id"], "span:" + json_sha256(Value::array({source_id, 0, 6})));
  // Equal start and end leave no usable interval, hence granularity "none". The missing text gives
  // an empty string, and the empty attribution gives an unresolved basis.
  auto untimed = build_transcript_span(memo, j(R"({"id":"s","start":2,"end":2})"), kProvenance, 0, 0, Value::array(),
                                       Value::object(), "unknown", "x");
  EXPECT_EQ(untimed["timing"]["granularity"], "none");
  EXPECT_EQ(untimed["text"], "");
  EXPECT_EQ(untimed["speaker_basis"], "unresolved");
}

TEST(TranscriptSpan, ValidatedPassageTakesItsWordsTimes) {
  const Value memo = j(R"({"id":"m"})");
  const Value seg = j(R"({"id":"s","text":"Hi there you","start":0,"end":9})");
  const Value words = Value{word("there", 3, 8, 2.5, 3.0), word("you", 9, 12, 3.1, 3.4)};
  auto span = build_transcript_span(memo, seg, kProvenance, 3, 12, words, j(R"({"state":"assigned","speaker":"S1"})"),
                                    "validated", "");
  // The times run from the first word's start to the last word's end, 2.5 to 3.4, in place of the
  // segment's 0 to 9. The text is still cut from the segment, bytes 3 to 12.
  EXPECT_EQ(span["start"], 2.5);
  EXPECT_EQ(span["end"], 3.4);
  EXPECT_EQ(span["text"], "there you");
  EXPECT_EQ(span["timing"]["quality"], "validated");
  EXPECT_EQ(span["timing"]["reason_code"], "");
  EXPECT_EQ(span["speaker_basis"], "word-overlap");
  auto other = build_transcript_span(memo, seg, kProvenance, 0, 3, words, Value::object(), "validated", "");
  EXPECT_NE(other["id"], span["id"]);
  // The attribution is empty here, yet the id is the same: the range decides it, not the speaker.
  EXPECT_EQ(build_transcript_span(memo, seg, kProvenance, 3, 12, words, Value::object(), "validated", "")["id"], span["id"]);
}

// One builder serves every span of a memo; each span must be the one the single call builds, down
// to 1 versus 1.0 and ids shared by segments.
TEST(TranscriptSpan, ABuilderForAMemoBuildsWhatTheSingleCallBuilds) {
  const Value memo = j(R"({"id":"m"})");
  // The ids are chosen to trip up reuse between segments: "s" comes back with another text, and 1
  // and 1.0 are equal as numbers but written differently, so they need separate source ids.
  const Value segs = j(R"([{"id":"s","text":"Hi there you","start":0,"end":9,"edited":true},
                           {"id":"t","text":"Fine.","start":9,"end":10.0,"asr_source":{"source_support":[]}},
                           {"id":1,"text":"One.","start":10,"end":11},
                           {"id":1.0,"text":"One.","start":11,"end":12},
                           {"id":"s","text":"Again","start":12,"end":13}])");
  const Value words = Value{word("there", 3, 8, 2.5, 3.0), word("you", 9, 12, 3.1, 3.4)};
  TranscriptSpanBuilder builder(memo, kProvenance);
  for (const auto& seg : segs) {
    const Value attribution = j(R"({"state":"assigned","speaker":"S1","basis":"segment-overlap"})");
    // The range 3 to 12 runs past the end of the shorter texts, such as the 5 bytes of "Fine.", so
    // clamping is compared too.
    for (auto [from, to, status] : {std::tuple<size_t, size_t, const char*>{0, 3, "unknown"}, {3, 12, "validated"}}) {
      const Value w = std::string_view(status) == "validated" ? words : Value::array();
      // Comparing the written text catches differences in number form and not just in value.
      EXPECT_EQ(builder.build(seg, from, to, w, attribution, status, "r").dump(),
                build_transcript_span(memo, seg, kProvenance, from, to, w, attribution, status, "r").dump())
          << seg.dump();
    }
  }
}

TEST(TranscriptSpan, ReasonCodes) {
  EXPECT_EQ(span_reason_code("validated", "x"), "");
  EXPECT_EQ(span_reason_code("stale", "whatever"), "source-correspondence-stale");
  EXPECT_EQ(span_reason_code("rejected", ""), "alignment-rejected");
  EXPECT_EQ(span_reason_code("unknown", "asr-segment-timing"), "asr-segment-timing");
  // Of the two reasons given with "unknown", the segment-timing one passes through and this one is
  // replaced by a general code.
  EXPECT_EQ(span_reason_code("unknown", "asr-output-unavailable"), "alignment-unavailable");
}

TEST(TranscriptSpan, OffsetsInsideACharacterAreClampedBelow) {
  // The text is 3 bytes long, with "é" at bytes 1 and 2. Offset 2 moves back to 1, where the
  // character starts, and 99 comes down to 3.
  const Value seg = j(R"({"id":"s","text":"aé"})");
  auto span = build_transcript_span(j("{}"), seg, kProvenance, 2, 99, Value::array(), Value::object(), "unknown", "");
  EXPECT_EQ(span["source_span"]["start"], 1);
  EXPECT_EQ(span["source_span"]["end"], 3);
  EXPECT_EQ(span["text"], "é");
}

}  // namespace
}  // namespace transcript_timing::test
