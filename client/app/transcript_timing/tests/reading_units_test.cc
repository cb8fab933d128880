#include "transcript_timing/reading_units.h"

#include <gtest/gtest.h>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

TEST(SentenceBoundaries, Cases) {
  struct Case {
    const char* text;
    std::vector<size_t> boundaries;
  } cases[] = {
      {"Dr. Smith arrived. Then he left.", {18, 32}},
      {"We met at 3.14 p.m. today", {}},
      {"He said \u201cstop.\u201d Then", {19}},
      {"\u7d42\u308f\u308a\u3002\u6b21", {12}},
      {"See e.g. this. Next", {14}},
      {"Wait... What?! OK", {7, 14}},
      {"Ask Mrs. Jones etc. please", {}},
      {"(It ended.) Fine", {11}},
      {"No end", {}},
      {"Stop!", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_boundaries(c.text), c.boundaries) << c.text;
}

TEST(ReadingUnits, SentencesRunAcrossSegmentsAndBlankOnesKeepThemOpen) {
  const Value segments = j(R"([
    {"id":"a","text":"One. Two"},
    {"id":"b","text":"   "},
    {"id":"c","text":"still two. Three."},
    {"id":"d","text":"Four"}])");
  auto index = build_reading_unit_index(segments, {});
  EXPECT_EQ(index.units[0], (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(index.units[1], (std::vector<uint64_t>{2}));
  EXPECT_EQ(index.units[2], (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(index.units[3], (std::vector<uint64_t>{5}));
  EXPECT_EQ(unit_range(index, 2, "still two. Three."), (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(unit_at_position(index, segments, j(R"({"source_segment_id":"c","source_span":{"start":11}})")), 3u);
  EXPECT_FALSE(unit_at_position(index, segments, j(R"({"source_segment_id":"x","source_span":{"start":0}})")));
  EXPECT_TRUE(units_uncovered(index, segments, 0));
  mark_units_covered(index, 2, "still two. Three.");
  EXPECT_FALSE(units_uncovered(index, segments, 0));
  EXPECT_TRUE(units_uncovered(index, segments, 3));
}

TEST(SpeakerTimeline, OverlapsShorterThanASecondAreDropped) {
  auto short_overlap = speaker_timeline(std::vector<SpeakerTurn>{{0, 5, "A"}, {4.1, 10, "B"}});
  EXPECT_TRUE(short_overlap.overlaps.empty());
  ASSERT_EQ(short_overlap.runs.size(), 2u);
  EXPECT_EQ(short_overlap.runs[0].speaker, "A");
  EXPECT_EQ(short_overlap.runs[1].speaker, "B");
  EXPECT_NEAR(short_overlap.runs[0].start, 0, 1e-9);
  EXPECT_NEAR(short_overlap.runs[1].end, 10, 0.011);

  auto long_overlap = speaker_timeline(std::vector<SpeakerTurn>{{0, 5, "A"}, {3.8, 10, "B"}});
  ASSERT_EQ(long_overlap.overlaps.size(), 1u);
  EXPECT_NEAR(long_overlap.overlaps[0].second - long_overlap.overlaps[0].first, 1.2, 0.02);
}

TEST(SpeakerTimeline, IgnoresUnusableTurns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto t = speaker_timeline(std::vector<SpeakerTurn>{{0, 2, ""}, {3, 1, "A"}, {nan, 4, "B"}, {5, 6, "C"}});
  ASSERT_EQ(t.runs.size(), 1u);
  EXPECT_EQ(t.runs[0].speaker, "C");
  EXPECT_TRUE(speaker_timeline(std::vector<SpeakerTurn>{}).runs.empty());
}

TEST(PassageRange, LongPassagesNarrowOnlyAtASpeakerChange) {
  // One sentence over three segments spanning 25 s.
  const Value segments = j(R"([
    {"id":"a","text":"This goes","start":0,"end":8},
    {"id":"b","text":"on and","start":8,"end":16},
    {"id":"c","text":"on.","start":16,"end":25}])");
  std::vector<SpeakerTurn> same{{0, 25, "A"}};
  auto index = build_reading_unit_index(segments, same);
  EXPECT_EQ(passage_range(segments, 1, same, index), (std::pair<size_t, size_t>{0, 2}));
  std::vector<SpeakerTurn> split{{0, 16, "A"}, {16, 25, "B"}};
  auto index2 = build_reading_unit_index(segments, split);
  EXPECT_EQ(passage_range(segments, 1, split, index2), (std::pair<size_t, size_t>{0, 1}));
  EXPECT_EQ(passage_range(segments, 2, split, index2), (std::pair<size_t, size_t>{2, 2}));
}

TEST(ApplyUnitSpeaker, AssignedSegmentsFollowTheirUnitsSpeakers) {
  const Value segments = j(R"([{"id":"a","text":"Hello there.","start":0,"end":2}])");
  auto index = build_reading_unit_index(segments, {});
  UnitSpeakers units{{1, {"S2"}}};
  Value assigned = j(R"({"state":"assigned","speaker":"S1","reason":"segment-overlap","basis":"segment-overlap"})");
  apply_unit_speaker(segments, 0, index, units, {}, assigned);
  EXPECT_EQ(assigned["speaker"], "S2");
  EXPECT_EQ(assigned["reason"], "sentence-dominant-speaker");
  EXPECT_EQ(assigned["basis"], "sentence-overlap");
  Value unresolved = j(R"({"state":"unresolved","speaker":null})");
  apply_unit_speaker(segments, 0, index, units, {}, unresolved);
  EXPECT_TRUE(unresolved["speaker"].is_null());
  // Several unit speakers: the one with most overlap seconds in the segment.
  UnitSpeakers two{{1, {"S2", "S3"}}};
  std::vector<SpeakerTurn> turns{{0, 0.5, "S2"}, {0.5, 2, "S3"}};
  Value again = j(R"({"state":"assigned","speaker":"S1"})");
  apply_unit_speaker(segments, 0, index, two, turns, again);
  EXPECT_EQ(again["speaker"], "S3");
}

}  // namespace
}  // namespace transcript_timing::test
