// The small timing records written into provenance and history, and the per-segment status rule
// of cloud word validation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/digest.h"
#include "testing/json.h"
#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/timing_lists.h"

namespace transcript_timing {
namespace record_forms_test {

using core::json::Value;
Value j(std::string_view text) { return vtest::json(text); }

// Rows are tried in order: a localization flag, then ineligible recognition, then the plain
// segment-timing reason. The second case meets both of the first two conditions and must report
// the localization one, so swapping the checks would fail here.
TEST(CloudWordStatus, EachSegmentTakesTheFirstRowThatHolds) {
  struct Case {
    const char* segment;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"asr_source":{"crosses_source_jump":true}})", "asr-source-localization-unavailable"},
      {R"({"asr_source":{"interval_fallback":true},"recognition":{"summary_eligible":false}})",
       "asr-source-localization-unavailable"},
      {R"({"asr_source":{"mapping_unavailable":true,"crosses_source_jump":false}})", "asr-source-localization-unavailable"},
      // Only the boolean true counts for the flags and only false for eligibility.
      {R"({"asr_source":{"crosses_source_jump":1,"interval_fallback":"true"}})", "asr-segment-timing"},
      {R"({"asr_source":"jump"})", "asr-segment-timing"},
      {R"({"recognition":{"summary_eligible":false}})", "asr-output-unavailable"},
      {R"({"asr_source":{"interval_fallback":false},"recognition":{"summary_eligible":false}})", "asr-output-unavailable"},
      {R"({"recognition":{"summary_eligible":0}})", "asr-segment-timing"},
      {R"({"recognition":"no"})", "asr-segment-timing"},
      {R"({})", "asr-segment-timing"},
  };
  const Value memo = j(R"({"id":"m1","segments":[]})");
  for (const Case& c : cases) {
    Value segment = j(c.segment);
    // The shared members are filled in here so that the cases differ in nothing but their
    // `asr_source` and `recognition`.
    segment["id"] = "s1";
    segment["text"] = "Hello.";
    segment["start"] = 0.0;
    segment["end"] = 1.0;
    for (bool trusted : {false, true}) {
      // A trusted memo without timed entries still has no valid word timing for the segment.
      const SegmentWordValidation v = segment_word_validation(segment, trusted, memo, 10.0);
      EXPECT_EQ(v.status, "unknown") << c.segment;
      EXPECT_EQ(v.reason, c.reason) << c.segment;
      // No words means an empty array, not null.
      EXPECT_EQ(v.words, Value::array()) << c.segment;
    }
  }
}

TEST(SegmentSourceRow, MissingMembersAreNullAndTheIdDigestsIdVersionAndSegmentId) {
  const Value memo = j(R"({"id":"memo-1"})");
  const Value row = original_segment_entry(j(R"({"text":"only text"})"), memo, "ver");
  // The digest is taken over the compact JSON text of the three values, without spaces and with
  // null for a missing id. Any change in how that text is written changes the stored ids. Since a
  // missing id enters as null, segments without one share a digest within the same memo and
  // version.
  EXPECT_EQ(row, j(R"({"source_id":")" + core::sha256_hex(R"(["memo-1","ver",null])") +
                   R"(","original_id":null,"text":"only text","start":null,"end":null})"));
  const Value full = original_segment_entry(j(R"({"id":"s9","text":"x","start":1.5,"end":2,"speaker":"A"})"), memo, "ver");
  EXPECT_EQ(full["source_id"], core::sha256_hex(R"(["memo-1","ver","s9"])"));
  // The speaker is left out: the five members are the source id, the original id, the text, the
  // start and the end.
  EXPECT_EQ(full.size(), 5u);
  EXPECT_EQ(full["start"], 1.5);
  // A record without a segments member gives an empty array rather than null.
  EXPECT_EQ(original_segment_records(j("{}"), memo, "ver"), Value::array());
}

TEST(SegmentRows, LocalisationFlagsOnlyFromAnObjectAndTextRowsAsPairs) {
  // Four elements when `asr_source` is not an object; a fifth, the four flags (null when missing),
  // when it is.
  for (const char* src : {R"("x")", "null", "[true]", "7"}) {
    // The segment is built afresh for each value, and its four members stay the same, so the row
    // must not vary with the kind of non-object given.
    Value seg = j(R"({"id":"a","text":"t","start":0,"end":1})");
    seg["asr_source"] = j(src);
    EXPECT_EQ(segment_timing_row(seg), j(R"(["a","t",0,1])")) << src;
  }
  const Value with = segment_timing_row(j(R"({"id":"a","text":"t","asr_source":{"interval_fallback":true,"other":1}})"));
  // Missing times become null, which keeps the flags at the fifth place. The unlisted member
  // `other` is dropped, so extra source data does not alter the row.
  EXPECT_EQ(with, j(R"(["a","t",null,null,{"source_support":null,"crosses_source_jump":null,"interval_fallback":true,
                        "mapping_unavailable":null}])"));
  // The id keeps its JSON type, so the number 1 is not turned into text, and a row with neither
  // member still yields a pair.
  EXPECT_EQ(segment_id_text_pairs(j(R"([{"id":1,"text":"x","start":0},{"speaker":"A"}])")), j(R"([[1,"x"],[null,null]])"));
}

TEST(MergeSourceRecords, ReceiptAndRecognitionCarryTheSourceOrNull) {
  const Value bare = j(R"({"id":"src-1"})");
  // The offset and the equality flag are passed through as given; the receipt comes from the
  // timing part of the source's provenance, and is null here because this source has none.
  EXPECT_EQ(alignment_source_entry(bare, 12.5, true),
            j(R"({"memo_id":"src-1","offset":12.5,"pcm_equal":true,"receipt":null})"));
  EXPECT_EQ(asr_source_entry(bare), j(R"({"memo_id":"src-1","asr":null})"));
  const Value timed = j(R"({"id":"src-2","provenance":{"transcript_timing":{"contract":"transcript-timing-v1"},
                                                       "asr":{"model":"m"}}})");
  EXPECT_EQ(alignment_source_entry(timed, 0.0, false),
            j(R"({"memo_id":"src-2","offset":0.0,"pcm_equal":false,"receipt":{"contract":"transcript-timing-v1"}})"));
  EXPECT_EQ(asr_source_entry(timed), j(R"({"memo_id":"src-2","asr":{"model":"m"}})"));
  // JSON has no way to write a number that is not finite, so the offset becomes null.
  EXPECT_TRUE(alignment_source_entry(bare, std::numeric_limits<double>::quiet_NaN(), true)["offset"].is_null());
}

TEST(SpeakerOverlapList, AscendingSpeakerTextAndEmptyForNoOverlap) {
  // The overlaps are 0.4 s for b, 0.3 s for B and 0.3 s for a, and c lies outside the word. The
  // expected order B, a, b follows byte values, where capitals come before small letters; it is
  // neither the order of the turns nor that of the overlap lengths.
  const std::vector<SpeakerTurn> turns{{0.0, 0.4, "b"}, {0.4, 0.7, "B"}, {0.7, 1.0, "a"}, {5.0, 6.0, "c"}};
  const Value a = attribute_words_by_overlap(j(R"({"word":"x","start":0.0,"end":1.0})"), turns, "AV");
  ASSERT_EQ(a["candidates"].size(), 3u);
  EXPECT_EQ(a["candidates"][0]["speaker"], "B");
  EXPECT_EQ(a["candidates"][1]["speaker"], "a");
  EXPECT_EQ(a["candidates"][2]["speaker"], "b");
  // The tolerance allows for rounding when the bounds of the overlap are subtracted.
  EXPECT_NEAR(a["candidates"][2]["overlap_seconds"].get<double>(), 0.4, 1e-12);
  EXPECT_EQ(attribute_words_by_overlap(j(R"({"word":"x","start":2.0,"end":3.0})"), turns, "AV")["candidates"],
            Value::array());
  EXPECT_EQ(attribute_words_by_overlap(j(R"({"word":"x","start":2.0,"end":3.0})"), {}, "AV")["candidates"],
            Value::array());
}

// Between two validated records (previous ends at 2, next starts at 4), another speaker's turn
// counts only when it starts before 4 and ends after 2.
TEST(OtherSpeakerOverlap, StrictBoundsAndAnotherSpeakerText) {
  // Both records carry speaker A, so a change of speaker between them cannot be what starts a new
  // turn; the diarized turn in between has to decide.
  const Value previous = j(R"({"start":0,"end":2,"speaker":"A","timing":{"quality":"validated"}})");
  const Value next = j(R"({"start":4,"end":5,"speaker":"A","timing":{"quality":"validated"}})");
  struct Case {
    SpeakerTurn turn;
    bool starts_new;
  };
  // A turn that merely touches an edge does not count: 4.0 to 5.0 and 1.0 to 2.0 are both false,
  // while reaching 0.1 s into the gap is enough. Labels are compared exactly, so "a" is another
  // speaker than "A".
  const Case cases[] = {
      {{3.9, 4.0, "B"}, true},  {{1.0, 2.1, "B"}, true},  {{4.0, 5.0, "B"}, false},
      {{1.0, 2.0, "B"}, false}, {{2.0, 4.0, "A"}, false}, {{2.0, 4.0, "a"}, true},
  };
  for (const Case& c : cases) {
    const std::vector<SpeakerTurn> turns{c.turn};
    EXPECT_EQ(starts_new_reading_turn(previous, next, turns, false), c.starts_new) << c.turn.start << " " << c.turn.speaker;
  }
}

// A byte exactly at a boundary belongs to the piece after it: the piece index counts the
// boundaries at or before the byte.
TEST(BytePieceIndex, ABoundaryByteStartsTheNextPiece) {
  const Value segments = j(R"([{"id":"a","text":"One. Two"},{"id":"c","text":"still two. Three. Four"}])");
  const ReadingUnitIndex index = build_reading_unit_index(segments, {});
  const auto& b = index.boundaries[1];
  // The reads of b[0] and b[1] below depend on this, so the test stops here if the count is wrong.
  ASSERT_EQ(b.size(), 2u);
  // The first segment leaves "Two" open, so this piece continues that sentence as unit 2 rather
  // than starting a new one.
  const uint64_t first = unit_at_offset(index, 1, 0);
  EXPECT_EQ(unit_at_offset(index, 1, b[0] - 1), first);
  // The boundaries are at bytes 10 and 17. Byte 9, the full stop, is still in unit 2; byte 10, the
  // space after it, is already in unit 3; byte 17 opens unit 4.
  EXPECT_EQ(unit_at_offset(index, 1, b[0]), first + 1);
  EXPECT_EQ(unit_at_offset(index, 1, b[1] - 1), first + 1);
  EXPECT_EQ(unit_at_offset(index, 1, b[1]), first + 2);
  // An offset far past the 22 bytes of text has both boundaries before it and so gives the last
  // unit.
  EXPECT_EQ(unit_at_offset(index, 1, 1000), first + 2);
}

}  // namespace record_forms_test
}  // namespace transcript_timing
