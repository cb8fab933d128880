/*
 * Feeds small hand-made lists of speaker turns to the attribution rules and checks which speaker,
 * reason, basis and candidates come out for segments, words, merged runs of words and sentence
 * units. Segment cases need a reading unit index built from the same segments before the
 * attribution call. Merge cases attribute single words first and then join them, once as JSON and
 * once in the typed form, and hold the two results against each other. The last tests cover what
 * builds on attributions: overlap marking, reading turns, the version digest and the splitting of
 * long units.
 */
#include "transcript_timing/attribution_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "timing_fixture.h"

namespace transcript_timing::test {
namespace {

// Builds the index anew from the very segments and turns it then attributes with, so a case cannot
// mix turns with an index of others. The flag fixed to false is the one that gives
// "source-correspondence-stale" when set, as FixedResults shows.
Value attribute_one(const Value& segments, size_t i, const std::vector<SpeakerTurn>& turns, bool joint = false) {
  auto index = build_reading_unit_index(segments, turns);
  return attribute_segments_to_speakers(segments[i], segments, turns, "AV", false, joint, index);
}

// The limit is inclusive: 6.4 s of a 10 s segment is 64 percent and too little, 6.5 s is exactly
// 65 percent and enough. The blanks in the label " S1 " must not stop it from matching the turn's
// S1.
TEST(SegmentAttribution, EngineLabelNeedsSixtyFivePercent) {
  for (auto [covered, engine] : {std::pair{6.4, false}, std::pair{6.5, true}}) {
    const Value segments = j(R"([{"id":"a","text":"Hi.","start":0,"end":10,"speaker":" S1 "}])");
    std::vector<SpeakerTurn> turns{{0, covered, "S1"}, {covered, 10, "S2"}};
    auto a = attribute_one(segments, 0, turns, true);
    // S1 covers more of the segment than S2 in both cases, so the reason and not the speaker tells
    // whether the label was used.
    EXPECT_EQ(a["reason"] == "engine-segment-label", engine) << covered << a.dump();
    if (engine) {
      EXPECT_EQ(a["speaker"], "S1");
    }
  }
}

TEST(SegmentAttribution, FixedResults) {
  const Value segments = j(R"([{"id":"a","text":"Hi.","start":0,"end":2},{"id":"b","text":"x","start":3,"end":3},
                               {"id":"c","text":"y","start":4,"end":5,"recognition":{"summary_eligible":false}}])");
  // Built without turns and used only by the two direct calls; the attribute_one calls build their
  // own.
  auto index = build_reading_unit_index(segments, {});
  std::vector<SpeakerTurn> turns{{0, 2, "S1"}};
  EXPECT_EQ(attribute_segments_to_speakers(segments[0], segments, turns, "AV", true, false, index)["reason"],
            "source-correspondence-stale");
  // Segment b starts and ends at 3, and a length of zero counts as an invalid time.
  EXPECT_EQ(attribute_one(segments, 1, turns)["reason"], "invalid-segment-time");
  EXPECT_EQ(attribute_one(segments, 2, turns)["reason"], "asr-output-unavailable");
  // An id that is not among the segments gets the same reason as a segment whose recognition is
  // marked ineligible.
  EXPECT_EQ(attribute_segments_to_speakers(j(R"({"id":"zz","start":0,"end":1})"), segments, turns, "AV", false, false,
                                           index)["reason"],
            "asr-output-unavailable");
  // With no turns there is nothing to be nearest to, yet the basis stays "segment-nearest". The
  // full text is compared to pin the key set and a null speaker, which an empty string would not
  // satisfy.
  auto none = attribute_one(segments, 0, {});
  EXPECT_EQ(core::json::write_compact(none),
            R"({"basis":"segment-nearest","candidates":[],"reason":"no-acoustic-overlap","source_version":"AV","speaker":null,"state":"unresolved"})");
}

TEST(SegmentAttribution, OverlapNearestAndNeighbourVote) {
  const Value one = j(R"([{"id":"a","text":"Hi.","start":0,"end":2}])");
  auto overlap = attribute_one(one, 0, {{0, 2, "S1"}});
  EXPECT_EQ(overlap["reason"], "segment-overlap");
  EXPECT_EQ(overlap["candidates"], j(R"([{"speaker":"S1","overlap_seconds":2.0}])"));
  // Neither turn touches 0 to 2 s. S2 begins 3 s after the segment ends and S3 begins 7 s after,
  // so S2 is the nearest.
  auto nearest = attribute_one(one, 0, {{5, 6, "S2"}, {9, 10, "S3"}});
  EXPECT_EQ(nearest["reason"], "segment-nearest");
  EXPECT_EQ(nearest["speaker"], "S2");

  // The middle segment is split evenly; its neighbours within 12 s vote.
  const Value three = j(R"([{"id":"a","text":"One.","start":0,"end":2},{"id":"b","text":"Two.","start":2,"end":4},
                            {"id":"c","text":"Three.","start":20,"end":22}])");
  // Segment b gets 1 s of S2 (2 to 3) and 1 s of S1 (3 to 4), so its own overlap decides nothing.
  // Neighbour a lies wholly in S2's turn and tips the result, while c would have spoken for S1.
  std::vector<SpeakerTurn> turns{{0, 3, "S2"}, {3, 4, "S1"}, {20, 22, "S1"}};
  auto vote = attribute_one(three, 1, turns);
  EXPECT_EQ(vote["speaker"], "S2") << vote.dump();  // c starts 18 s later: no vote
  EXPECT_EQ(vote["reason"], "segment-overlap");
  // The same even split with no neighbour to vote. S1 comes out although S2's turn is listed
  // first, so the order of the turns does not settle a tie between segments' speakers.
  std::vector<SpeakerTurn> even{{2, 3, "S2"}, {3, 4, "S1"}};
  EXPECT_EQ(attribute_one(j(R"([{"id":"b","text":"Two.","start":2,"end":4}])"), 0, even)["speaker"], "S1");
}

TEST(WordAttribution, LargestOverlapFirstOnTiesNearestOtherwise) {
  std::vector<SpeakerTurn> turns{{0, 1.5, "B"}, {1.5, 3, "A"}};
  // The word runs from 1 to 2.2 s: 0.5 s fall to B and 0.7 s to A, so the later turn wins by
  // length.
  auto a = attribute_words_by_overlap(word("x", 0, 1, 1, 2.2), turns, "AV");
  EXPECT_EQ(a["speaker"], "A");
  EXPECT_EQ(a["reason"], "exclusive-token-coverage");
  // Ending at 2 s, the word gives each turn 0.5 s. B is listed first and keeps the tie.
  auto tie = attribute_words_by_overlap(word("x", 0, 1, 1, 2), turns, "AV");
  EXPECT_EQ(tie["speaker"], "B");
  // Both turns are over before the word starts at 4 s. A ended 1 s earlier and B 2.5 s earlier, so
  // A is taken, with another basis to show that no overlap stands behind it.
  auto nearest = attribute_words_by_overlap(word("x", 0, 1, 4, 5), turns, "AV");
  EXPECT_EQ(nearest["reason"], "nearest-speaker");
  EXPECT_EQ(nearest["basis"], "word-nearest");
  EXPECT_EQ(nearest["speaker"], "A");
  EXPECT_EQ(attribute_words_by_overlap(word("x", 0, 1, 4, 5), {}, "AV")["reason"], "no-acoustic-overlap");
  // The word ends before it starts, which is refused even though turns are there to choose from.
  EXPECT_EQ(attribute_words_by_overlap(word("x", 0, 1, 5, 4), turns, "AV")["reason"], "invalid-word-time");
}

TEST(MergeWordAttributions, AgreeingRunsSumTheirCandidates) {
  std::vector<SpeakerTurn> turns{{0, 10, "A"}};
  // The words last 1 s and 2 s inside A's turn, which gives the 3.0 s expected of the merged
  // candidate.
  std::vector<Value> run{attribute_words_by_overlap(word("a", 0, 1, 0, 1), turns, "AV"),
                         attribute_words_by_overlap(word("b", 2, 3, 1, 3), turns, "AV")};
  auto merged = merge_word_attributions(std::span<const Value>(run));
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["candidates"], j(R"([{"speaker":"A","overlap_seconds":3.0}])"));
  EXPECT_EQ((*merged)["basis"], "word-overlap");
  // The third word goes to B, and by nearness instead of overlap. A run that does not agree gives
  // no attribution at all, not that of the majority; an empty run gives none either.
  run.push_back(attribute_words_by_overlap(word("c", 4, 5, 20, 21), std::vector<SpeakerTurn>{{25, 26, "B"}}, "AV"));
  EXPECT_FALSE(merge_word_attributions(std::span<const Value>(run)));
  EXPECT_FALSE(merge_word_attributions(std::span<const Value>()));
}

// The view keeps merged word attributions typed and compares them with the stored JSON: the typed
// form must write exactly what the JSON steps write, and match only what it would write.
TEST(MergeWordAttributions, TypedMergeWritesAndMatchesWhatTheJsonStepsGive) {
  const std::vector<SpeakerTurn> turns{{0, 4, "A"}, {4, 8, "B"}};
  // In "two labels" the first word crosses the change at 4 s and holds 1 s of A and 0.5 s of B. In
  // "unresolved" the word ends before it starts. `overlaps` lists the regions for
  // mark_sustained_overlap; where it is empty, that step has no region to apply.
  struct Case {
    const char* what;
    std::vector<Value> words;
    std::vector<std::pair<double, double>> overlaps;
  } cases[] = {
      {"overlap", {word("a", 0, 1, 0, 1), word("b", 2, 3, 1, 3.5)}, {}},
      {"nearest", {word("a", 0, 1, 9, 9.5)}, {}},
      {"two labels", {word("a", 0, 1, 3, 4.5), word("b", 2, 3, 3.5, 4)}, {}},
      {"sustained overlap, speaker named", {word("a", 0, 1, 0, 1), word("b", 2, 3, 1, 2)}, {{0, 3}}},
      {"sustained overlap, speaker unnamed", {word("a", 0, 1, 9, 9.5), word("b", 2, 3, 9.5, 10)}, {{9, 11}}},
      {"unresolved", {word("a", 0, 1, 1, 0.5)}, {}},
  };
  for (const auto& c : cases) {
    std::vector<WordAttribution> typed_words;
    std::vector<Value> json_words;
    std::vector<WordFields> read;
    for (const auto& w : c.words) read.push_back(read_word(w));
    for (const auto& w : read) typed_words.push_back(word_attribution(w, turns, true));
    // The addresses are taken only once typed_words is complete. A later push_back could move its
    // elements and leave the pointers in `run` dangling.
    std::vector<const WordAttribution*> run;
    for (const auto& w : typed_words) run.push_back(&w);
    // Both merges read the same words: this one returns JSON and serves as the reference,
    // merge_word_run returns the typed form.
    auto reference = merge_word_attributions(std::span<const WordAttribution* const>(run), "AV");
    auto typed = merge_word_run(std::span<const WordAttribution* const>(run), "AV");
    ASSERT_TRUE(reference && typed) << c.what;
    const double start = c.words.front()["start"].get<double>(), end = c.words.back()["end"].get<double>();
    // Both forms are marked over the same range, from the start of the first word to the end of
    // the last, so the comparison below covers the marking as well as the merge.
    mark_sustained_overlap(*reference, c.overlaps, start, end);
    mark_sustained_overlap(*typed, c.overlaps, start, end);
    EXPECT_EQ(to_value(*typed).dump(), reference->dump()) << c.what;
    EXPECT_TRUE(same_attribution(*typed, *reference)) << c.what;
    // Each entry spoils a stored record in one place: a changed value, a lost key, an extra key,
    // an extra candidate. same_attribution has to notice each of them alone.
    std::vector<std::function<void(Value&)>> changes = {
        [](Value& a) { a["source_version"] = "other"; },
        [](Value& a) { a.erase("state"); },
        [](Value& a) { a["extra"] = 1; },
        [](Value& a) { a["candidates"].push_back(Value{{"speaker", "Z"}, {"overlap_seconds", 1.0}}); },
    };
    // The edits below need a first candidate, which a case may lack. The lambdas capture `secs` by
    // value because they run after this block has ended.
    if (!(*reference)["candidates"].empty()) {
      const double secs = (*reference)["candidates"][0]["overlap_seconds"].get<double>();
      // The smallest possible step up in a double: the match has to be exact, with no tolerance.
      changes.push_back([secs](Value& a) { a["candidates"][0]["overlap_seconds"] = std::nextafter(secs, 100.0); });
      changes.push_back([](Value& a) { a["candidates"][0]["speaker"] = "Z"; });
      if (secs == std::floor(secs))  // 3 is not 3.0
        changes.push_back([secs](Value& a) { a["candidates"][0]["overlap_seconds"] = static_cast<uint64_t>(secs); });
    }
    for (size_t k = 0; k < changes.size(); ++k) {
      Value changed = *reference;
      changes[k](changed);
      EXPECT_FALSE(same_attribution(*typed, changed)) << c.what << " change " << k;
      // Written over a record of another shape, the typed form leaves what the JSON steps give.
      assign_attribution(changed, *typed);
      // Compared with `identical` because it tells 1 from 1.0, as the checks at the end of this
      // test require.
      EXPECT_TRUE(identical(changed, *reference)) << c.what << " change " << k << ": " << changed.dump();
    }
    // Slots of the wrong type, with missing keys, with candidates that are no list or hold a bare
    // number, and with unknown keys. Nothing of the old content may remain: a leftover "zz" or a
    // surplus candidate would fail the comparison.
    for (const char* stored : {"null", R"("text")", "{}", R"({"candidates":{},"reason":7})",
                               R"({"reason":"word-overlap","source_version":"AV","state":"assigned"})",
                               R"({"basis":"x","candidates":[1,{"speaker":"A"},{},{}],"zz":[]})"}) {
      Value slot = j(stored);
      assign_attribution(slot, *typed);
      EXPECT_TRUE(identical(slot, *reference)) << c.what << " over " << stored << ": " << slot.dump();
    }
  }
  // 0.0 and -0.0 are written differently: a stored -0.0 is not the attribution to keep.
  EXPECT_FALSE(identical(Value(0.0), Value(-0.0)));
  EXPECT_FALSE(identical(Value(1), Value(1.0)));
  EXPECT_TRUE(identical(j(R"({"a":[1,2.5,"x",null]})"), j(R"({"a":[1,2.5,"x",null]})")));
}

TEST(SustainedOverlap, HalfTheItemMakesItMultiple) {
  // The limit is inclusive: a region of 5.0 s is half of the 10 s item and marks it, 4.9 s is not
  // enough.
  for (auto [region_end, multiple] : {std::pair{5.0, true}, std::pair{4.9, false}}) {
    Value a = j(R"({"state":"assigned","speaker":"S1","candidates":[]})");
    std::vector<std::pair<double, double>> regions{{0, region_end}};
    mark_sustained_overlap(a, regions, 0, 10);
    EXPECT_EQ(a["state"] == "multiple", multiple) << region_end;
    if (multiple) {
      // The candidate list was empty, so the assigned speaker is entered with the 5 s that the
      // region shares with the item.
      EXPECT_EQ(a["candidates"], j(R"([{"speaker":"S1","overlap_seconds":5.0}])"));
    }
  }
}

TEST(ReadingTurnStart, EightSecondsOrAnotherSpeakerBetween) {
  auto span = [](double start, double end, const char* speaker) {
    return Value{{"start", start}, {"end", end}, {"speaker", speaker}, {"timing", {{"quality", "validated"}}}};
  };
  std::vector<SpeakerTurn> turns{{2.5, 3.5, "B"}};
  // No turns are given here, so the pause alone decides: from 2 to 10 is 8 s and starts a new
  // turn, from 2 to 9.9 is 7.9 s and does not.
  EXPECT_TRUE(starts_new_reading_turn(span(0, 2, "A"), span(10, 11, "A"), {}, true));
  EXPECT_FALSE(starts_new_reading_turn(span(0, 2, "A"), span(9.9, 11, "A"), {}, true));
  // The pause is only 2 s, but B speaks from 2.5 to 3.5 between the two spans of A. With the last
  // argument true, as in the next check, B's turn no longer counts.
  EXPECT_TRUE(starts_new_reading_turn(span(0, 2, "A"), span(4, 5, "A"), turns, false));
  EXPECT_FALSE(starts_new_reading_turn(span(0, 2, "A"), span(4, 5, "A"), turns, true));
  Value unknown = span(10, 11, "A");
  // The pause is again 8 s, enough in the first check, but a span whose timing quality is unknown
  // does not start a turn by it.
  unknown["timing"]["quality"] = "unknown";
  EXPECT_FALSE(starts_new_reading_turn(span(0, 2, "A"), unknown, {}, true));
}

TEST(AttributionVersion, FollowsSourceAlignmentAndDiarisationOnly) {
  const Value r = j(R"({"source_version":"v","alignment":{"provider":"p"},"diarization":{"turns":[]},"text_sha256":"t"})");
  const std::string base = attribution_version(r);
  for (const char* key : {"source_version", "alignment", "diarization"}) {
    // Each key is replaced in a fresh copy, so a digest that left one of them out could not hide
    // behind another change.
    Value changed = r;
    changed[key] = "other";
    EXPECT_NE(attribution_version(changed), base) << key;
  }
  Value texts = r;
  texts["text_sha256"] = "u";
  EXPECT_EQ(attribution_version(texts), base);
}

TEST(SentenceUnitSpeakers, LongUnitsSplitAtAPausedSpeakerChange) {
  // One 25-second sentence; words switch speaker across a pause.
  for (auto [pause, splits] : {std::pair{3.0, 1u}, std::pair{2.9, 0u}}) {
    const Value segments = j(R"([{"id":"a","text":"aa bb cc dd","start":0,"end":30}])");
    // bb ends at 10 and cc starts at 13 or at 12.9: a pause of 3.0 s splits the unit, 2.9 s does
    // not.
    const double b_end = 10, c_start = b_end + pause;
    Value words = Value{word("aa", 0, 2, 0, 5), word("bb", 3, 5, 5, b_end), word("cc", 6, 8, c_start, 20),
                        word("dd", 9, 11, 20, 25)};
    // The turns reach half a second into the pause from both sides, so each word lies inside one
    // turn: aa and bb in A's, cc and dd in B's.
    std::vector<SpeakerTurn> turns{{0, b_end + 0.5, "A"}, {c_start - 0.5, 25, "B"}};
    auto index = build_reading_unit_index(segments, turns);
    std::vector<Value> attributions;
    for (const auto& w : words) attributions.push_back(attribute_words_by_overlap(w, turns, "AV"));
    // The list only points at the words and their attributions, which belong together by position.
    // Both must stay alive and unmoved until the summary is computed.
    std::vector<UnitWordList> lists{{0, 0, &words, &attributions}};
    auto summary = sentence_unit_speakers(index, lists, turns);
    EXPECT_EQ(summary.splits, splits) << pause;
    EXPECT_EQ(summary.parts, 1u + splits);
    EXPECT_EQ(summary.divergent, splits == 0 ? 1u : 0u);
    // Unsplit, the unit holds 10 s of A and 12.1 s of B; it goes to B and counts as divergent.
    // Split at the pause, each part has a single speaker.
    EXPECT_EQ(summary.unit_speakers.at(1), splits == 1 ? (std::vector<std::string>{"A", "B"}) : (std::vector<std::string>{"B"}));
  }
}

}  // namespace
}  // namespace transcript_timing::test
