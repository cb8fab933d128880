/*
 * Checks how text is cut into numbered sentence units, how speaker turns become a timeline of
 * single-speaker runs and overlaps, and how the two together choose passages and segment speakers.
 * The unit cases build an index first and hand it to the range, coverage, passage or speaker
 * functions, which must agree on its numbering. The timeline is also held against a slow reference
 * on random turns from a fixed seed.
 */
#include "transcript_timing/reading_units.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

TEST(SentenceBoundaries, Cases) {
  struct Case {
    const char* text;
    // Byte offsets just past each sentence's end, closing quotes and brackets included. In the
    // curly-quote case 8 bytes for "He said ", 3 for the opening quote, 5 for "stop." and 3 for
    // the closing quote give 19.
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
  // Boundaries at bytes 10 and 17 cut this text into three pieces. The last is empty but still
  // takes number 4, so the next segment starts at 5.
  EXPECT_EQ(index.units[2], (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(index.units[3], (std::vector<uint64_t>{5}));
  EXPECT_EQ(unit_range(index, 2, "still two. Three."), (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(unit_at_position(index, segments, j(R"({"source_segment_id":"c","source_span":{"start":11}})")), 3u);
  EXPECT_FALSE(unit_at_position(index, segments, j(R"({"source_segment_id":"x","source_span":{"start":0}})")));
  EXPECT_TRUE(units_uncovered(index, segments, 0));
  mark_units_covered(index, 2, "still two. Three.");
  // Marking covered units 2 and 3. Segment 0 holds units 1 and 2, and the shared unit 2 alone is
  // enough to make it count as covered.
  EXPECT_FALSE(units_uncovered(index, segments, 0));
  EXPECT_TRUE(units_uncovered(index, segments, 3));
}

// The range runs from the unit of the first character that is not white space to that of the
// last one's start: trailing white space, ASCII or not, and a final multi-byte character.
TEST(ReadingUnits, RangeEndsAtTheLastCharacterThatIsNotWhiteSpace) {
  struct Case {
    const char* text;
    std::pair<uint64_t, uint64_t> range;
  } cases[] = {
      {"One. Two.  ", {1, 2}},
      {"One. Tr\u00e8s.\t", {1, 2}},
      {"One. \u00e8", {1, 2}},
      {"\u3000One.\u3000", {1, 1}},
      {"   ", {1, 1}},
  };
  for (const auto& c : cases) {
    Value segments = Value::array();
    segments.push_back(Value{{"id", "a"}, {"text", c.text}});
    const auto index = build_reading_unit_index(segments, {});
    // In the U+3000 case the boundary is at byte 7, so the trailing space would give unit 2 if it
    // counted.
    EXPECT_EQ(unit_range(index, 0, c.text), c.range) << c.text;
  }
}

TEST(SpeakerTimeline, OverlapsShorterThanASecondAreDropped) {
  // The turns share 4.1 to 5, which is 0.9 s; the second pair below shares 3.8 to 5, which is 1.2
  // s.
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

// The timeline step by step, exactly as the rule reads, to hold the fast walk against.
SpeakerTimeline naive_timeline(std::vector<SpeakerTurn> sorted) {
  SpeakerTimeline out;
  std::sort(sorted.begin(), sorted.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    return std::tie(a.start, a.end, a.speaker) < std::tie(b.start, b.end, b.speaker);
  });
  // front() needs at least one turn, and unusable turns are not filtered here, so callers pass a
  // non-empty list of well-formed turns.
  double t0 = sorted.front().start, t1 = sorted.front().end;
  for (const auto& t : sorted) t1 = std::max(t1, t.end);
  // A step is at least 0.01 s and grows once the turns span more than 10,000 s, which holds the
  // count to about a million: 20,000 s gives 0.02 s.
  const double s = std::max((t1 - t0) / 1'000'000.0, 0.01);
  const auto steps = static_cast<size_t>(std::ceil((t1 - t0) / s));
  std::vector<size_t> active;
  size_t next = 0;
  bool previous = false;
  for (size_t k = 0; k < steps; ++k) {
    // Turns are tested at the middle of the step: a turn is active while start <= p < end.
    const double t = t0 + s * static_cast<double>(k), p = t + s / 2;
    while (next < sorted.size() && sorted[next].start <= p) active.push_back(next++);
    std::erase_if(active, [&](size_t i) { return sorted[i].end <= p; });
    if (active.empty()) {
      previous = false;
      continue;
    }
    // Labels are a set, so two turns of the same speaker at once are not an overlap.
    std::set<std::string> labels;
    for (size_t i : active) labels.insert(sorted[i].speaker);
    if (labels.size() > 1) {
      // A step extends the last overlap when that one ends where this step begins; half a step of
      // slack absorbs floating-point rounding.
      if (!out.overlaps.empty() && std::abs(out.overlaps.back().second - t) <= s / 2)
        out.overlaps.back().second = t + s;
      else
        out.overlaps.emplace_back(t, t + s);
    }
    const SpeakerTurn* best = nullptr;
    double depth = 0;
    for (size_t i : active) {
      // Depth is the distance to the turn's nearer edge. With A at 0 to 5 and B at 4.1 to 10, p =
      // 4.505 gives A 0.495 and B 0.405, so A holds the step; by 4.605 B does. Equal depths go to
      // the earlier start, then the lesser label.
      const double d = std::min(p - sorted[i].start, sorted[i].end - p);
      if (!best || d > depth || (d == depth && std::tie(sorted[i].start, sorted[i].speaker) < std::tie(best->start, best->speaker))) {
        best = &sorted[i];
        depth = d;
      }
    }
    // A silent step clears the flag, so the same speaker after a pause starts a new run. The flag
    // also guards back() while there are no runs.
    if (previous && out.runs.back().speaker == best->speaker)
      out.runs.back().end = t + s;
    else
      out.runs.push_back({t, t + s, best->speaker});
    previous = true;
  }
  // Length is judged after the steps are joined, as a single step is usually far below a second.
  std::erase_if(out.overlaps, [](const auto& o) { return o.second - o.first < 1.0; });
  return out;
}

TEST(SpeakerTimeline, FastWalkMatchesTheStepByStepRule) {
  std::mt19937 random(26);
  for (int round = 0; round < 20; ++round) {
    std::vector<SpeakerTurn> turns;
    double at = std::uniform_real_distribution<double>(0, 5)(random);
    for (int k = 0; k < 30; ++k) {
      const double length = std::uniform_real_distribution<double>(0.3, 12)(random);
      // Negative gaps make turns overlap, or even start before the one generated earlier; positive
      // ones leave silence.
      const double gap = std::uniform_real_distribution<double>(-2, 3)(random);
      turns.push_back({at, at + length, "S" + std::to_string(random() % 3)});
      at = std::max(0.0, at + length + gap);
    }
    const auto fast = speaker_timeline(turns);
    const auto slow = naive_timeline(turns);
    // Equality is exact, so the fast walk must reach the same doubles as the reference, not just
    // close ones.
    ASSERT_EQ(fast.runs, slow.runs) << round;
    ASSERT_EQ(fast.overlaps, slow.overlaps) << round;
  }
}

TEST(SpeakerTimeline, IgnoresUnusableTurns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In turn: no speaker, an end before the start, a start that is not a number, and one usable
  // turn.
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
  // The result is the first and last segment index, both included. The change at 16 s falls
  // between segments 1 and 2, so each side keeps its own part of the sentence.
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
  // A unit speaker does not fill in a segment that was left unresolved.
  apply_unit_speaker(segments, 0, index, units, {}, unresolved);
  EXPECT_TRUE(unresolved["speaker"].is_null());
  // Several unit speakers: the one with most overlap seconds in the segment.
  UnitSpeakers two{{1, {"S2", "S3"}}};
  std::vector<SpeakerTurn> turns{{0, 0.5, "S2"}, {0.5, 2, "S3"}};
  Value again = j(R"({"state":"assigned","speaker":"S1"})");
  // S2 has 0.5 s of the segment and S3 has 1.5 s, so S3 wins although it is listed second.
  apply_unit_speaker(segments, 0, index, two, turns, again);
  EXPECT_EQ(again["speaker"], "S3");
}

}  // namespace
}  // namespace transcript_timing::test
