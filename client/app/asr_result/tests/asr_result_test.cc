/*
 * Pins the JSON records that speech recognition results carry: the recognition record a segment
 * gets, how an edited text replaces or removes it, which segments may feed a summary, and the
 * contract of a run. Several tests compare whole dumps, so an added, renamed or dropped key fails
 * them as surely as a changed value.
 */
#include "asr_result/asr_result.h"

#include <gtest/gtest.h>

namespace asr_result {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(PrepareSegment, AddsTheUnverifiedRecordAndHandsOverTheEvidence) {
  Json bare = j(R"({"id":"s1","text":"hi"})");
  // False means there was no evidence to hand over; the record is still written into the segment
  // in place.
  EXPECT_FALSE(prepare_segment(bare));
  EXPECT_EQ(bare["recognition"].dump(),
            R"({"acoustic_evidence":{"overlap":"unknown","state":"unknown"},"confidence":"unknown","contract":"asr-result-v1","state":"unverified-transcription","summary_eligible":true})");

  Json marked = j(R"({"id":"s2","start":1.5,"recognition":{"contract":"asr-result-v1","state":"unintelligible"},"_asr_evidence":{"tokens":3}})");
  auto evidence = prepare_segment(marked);
  ASSERT_TRUE(evidence);
  // The evidence is tied to its segment by id and times; this segment has no end, so that key is
  // present as null.
  EXPECT_EQ(evidence->dump(), R"({"end":null,"segment_id":"s2","start":1.5,"tokens":3})");
  EXPECT_FALSE(marked.contains("_asr_evidence"));
  // A record that is already there is kept, not reset to unverified.
  EXPECT_EQ(marked["recognition"]["state"], "unintelligible");
}

TEST(AnnotateEditedSegment, MarkersInEachLanguageMarkTheSegmentAndOtherTextsRemoveTheRecord) {
  const std::tuple<const char*, bool, bool> cases[] = {
      {"  [Unclear] \n", true, false},
      {"[Overlapping speech, unclear]", true, true},
      {"[听不清]", true, false},
      {"\u3000[听不清]\u00a0", true, false},  // Unicode white space around it
      {"[Говорят одновременно, неразборчиво]", true, true},
      {"[Неразборчиво]", true, false},
      {"[unclear]", false, false},
      {"Hello", false, false},
  };
  for (auto [text, marked, overlap] : cases) {
    Json seg = j(R"({"id":"a"})");
    // Gives the segment a record first, so the unmarked cases prove a removal and not mere
    // absence.
    prepare_segment(seg);
    annotate_edited_segment(seg, text);
    if (!marked) {
      EXPECT_FALSE(seg.contains("recognition")) << text;
      continue;
    }
    ASSERT_TRUE(seg.contains("recognition")) << text;
    EXPECT_EQ(seg["recognition"], unintelligible_record(overlap)) << text;
    EXPECT_EQ(seg["recognition"]["acoustic_evidence"]["overlap"], overlap);
    EXPECT_EQ(seg["recognition"]["summary_eligible"], false);
  }
}

TEST(SummaryEligibility, OnlyAllUnintelligibleSegmentsBlockASummary) {
  const Json off = Json{{"recognition", unintelligible_record(false)}};
  // Only a boolean false blocks: the string "no" leaves its segment eligible. An empty or null
  // list has no unintelligible segment to block it, and mindmap goes ahead even when every segment
  // is off.
  const std::tuple<std::string, Json, bool> cases[] = {
      {"standard", Json::array({off, off}), false},
      {"mindmap", Json::array({off, off}), true},
      {"standard", Json::array({off, Json::object()}), true},
      {"standard", Json::array({off, j(R"({"recognition":{"summary_eligible":"no"}})")}), true},
      {"standard", Json::array(), true},
      {"standard", Json(nullptr), true},
  };
  for (const auto& [tpl, segs, expected] : cases) EXPECT_EQ(any_summary_eligible(tpl, segs), expected) << segs.dump();
}

TEST(SummarySource, KeepsEligibleSegmentsInOrderAndLeavesTheInputAlone) {
  Json doc = {{"title", "t"},
              {"source_segments",
               Json::array({{{"id", 1}}, {{"id", 2}, {"recognition", unintelligible_record(true)}}, {{"id", 3}}})}};
  Json view = summary_source(doc);
  EXPECT_EQ(view["source_segments"].dump(), R"([{"id":1},{"id":3}])");
  EXPECT_EQ(view["title"], "t");
  EXPECT_EQ(doc["source_segments"].size(), 3u);
  // With every segment dropped the key stays, as an empty array.
  Json all_off = {{"source_segments", Json::array({{{"recognition", unintelligible_record(false)}}})}};
  EXPECT_EQ(summary_source(all_off)["source_segments"], Json::array());
}

TEST(ResultContract, NamesTheModeAndRuntimeAndNoChecks) {
  EXPECT_EQ(result_contract("batch", "whisper").dump(),
            R"({"confidence":"unknown","contract":"asr-result-v1","implemented_checks":[],"intelligibility_detection":false,"mode":"batch","overlap_detection":false,"recovery":"provider-default-v1","runtime":"whisper"})");
}

}  // namespace
}  // namespace asr_result
