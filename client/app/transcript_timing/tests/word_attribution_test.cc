/*
 * Feeds hand-made word validation results and speaker turns to attribute_words_to_speakers and
 * checks the spans, segments, summary and provenance it returns. outcome_for builds the validation
 * result with one entry per segment, so no media file or stored receipt is needed. Word times and
 * turns are chosen so that the expected speaker can be worked out by hand, and
 * expect_counts_add_up then checks the summary against itself.
 */
#include "transcript_timing/word_attribution.h"

#include <gtest/gtest.h>

#include "timing_fixture.h"
#include "transcript_timing/attribution_rules.h"

namespace transcript_timing::test {
namespace {

// words[i] belongs to segment i. A missing, empty or non-array item gives an "unknown" entry
// without words, so outcome_for(memo, {}) leaves all segments with segment timing alone. There are
// as many entries as segments, whatever the length of `words`.
WordValidationOutcome outcome_for(const Value& memo, std::vector<Value> words) {
  WordValidationOutcome o;
  o.provenance = Value{{"source_version", "v"}, {"alignment", {{"provider", "cloud-asr-validated-words"}}}};
  const Value& segs = memo["segments"];
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i < words.size() && words[i].is_array() && !words[i].empty())
      o.entries.push_back({words[i], "validated", ""});
    else
      o.entries.push_back({Value::array(), "unknown", "asr-segment-timing"});
  }
  return o;
}

// The four states must divide the spans between them: a span counted twice, or one in a state that
// has no counter, breaks the sum.
void expect_counts_add_up(const Value& summary) {
  EXPECT_EQ(summary["unresolved_spans"].get<uint64_t>() + summary["assigned_spans"].get<uint64_t>() +
                summary["multiple_spans"].get<uint64_t>() + summary["stale_spans"].get<uint64_t>(),
            summary["span_count"].get<uint64_t>());
}

TEST(AttributeWordsToSpeakers, NoSegmentsIsComplete) {
  // The memo has no "segments" member at all. The turn then has nothing to attach to, and zero
  // spans count as "complete".
  auto r = attribute_words_to_speakers(j(R"({"id":"m"})"), {}, {{0, 1, "A"}}, j("{}"));
  EXPECT_EQ(r.spans, Value::array());
  EXPECT_EQ(r.summary["attribution_state"], "complete");
  EXPECT_EQ(r.summary["span_count"], 0);
  // The version is computed again from provenance that already contains it, so attribution_version
  // must give the same result with that member present.
  EXPECT_EQ(r.provenance["attribution_version"], attribution_version(r.provenance));
}

TEST(AttributeWordsToSpeakers, NoTurnsLeavesEverythingUnresolved) {
  const Value memo = j(R"({"id":"m","segments":[{"id":"a","text":"Hi you","start":0,"end":2},{"id":"b","text":"Yes.","start":2,"end":3}]})");
  auto r = attribute_words_to_speakers(memo, outcome_for(memo, {Value{word("Hi", 0, 2, 0, 1), word("you", 3, 6, 1, 2)}}), {},
                                       j("{}"));
  for (const auto& span : r.spans) EXPECT_NE(span["speaker_attribution"]["state"], "assigned") << span.dump();
  EXPECT_EQ(r.spans[0]["speaker_attribution"]["reason"], "no-acoustic-overlap");
  for (const auto& seg : r.segments) EXPECT_EQ(seg["speaker_attribution"]["state"], "unresolved");
  EXPECT_EQ(r.summary["attribution_state"], "unresolved");
  expect_counts_add_up(r.summary);
}

TEST(AttributeWordsToSpeakers, PassagesSplitAtEightSecondPauses) {
  // The first word ends at 1 s and the second starts at 1 + gap. A pause of exactly 8 s splits,
  // 7.9 s does not. The values 1, 8 and 9 are exact in binary, so rounding can't tip the case that
  // sits on the limit.
  for (auto [gap, passages] : {std::pair{8.0, 2u}, std::pair{7.9, 1u}}) {
    const Value memo = j(R"({"id":"m","segments":[{"id":"a","text":"Hello there","start":0,"end":30}]})");
    const Value words{word("Hello", 0, 5, 0, 1), word("there", 6, 11, 1 + gap, 2 + gap)};
    auto r = attribute_words_to_speakers(memo, outcome_for(memo, {words}), {{0, 20, "A"}}, j("{}"));
    ASSERT_EQ(r.spans.size(), passages) << gap;
    EXPECT_EQ(r.spans[0]["source_span"]["start"], 0);
    // The text is 11 bytes long. Starting at 0 and ending at 11, the passages reach both ends of
    // it, and the space between the words goes to the first passage.
    EXPECT_EQ(r.spans.back()["source_span"]["end"], 11);
    if (passages == 2) {
      EXPECT_EQ(r.spans[0]["text"], "Hello ");
      EXPECT_EQ(r.spans[1]["text"], "there");
      EXPECT_TRUE(r.spans[1]["reading_turn_start"].get<bool>());
    }
    EXPECT_EQ(r.segments[0]["speaker"], "A");
    EXPECT_EQ(r.summary["validated_tokens"], 2);
    expect_counts_add_up(r.summary);
  }
}

TEST(AttributeWordsToSpeakers, PassagesOfTwoSpeakersRollUpToTheLonger) {
  const Value memo = j(R"({"id":"m","segments":[{"id":"a","text":"  one two three","start":0,"end":10}]})");
  const Value words{word("one", 2, 5, 0, 1), word("two", 6, 9, 1, 2), word("three", 10, 15, 5, 9)};
  // The pause before "three" is 3 s, too short to split a passage by itself, so the second span
  // comes from the change of speaker.
  auto r = attribute_words_to_speakers(memo, outcome_for(memo, {words}), {{0, 3, "B"}, {4, 10, "A"}}, j("{}"));
  ASSERT_EQ(r.spans.size(), 2u);
  EXPECT_EQ(r.spans[0]["text"], "  one two ");  // the first passage starts at byte 0
  EXPECT_EQ(r.spans[0]["speaker"], "B");
  EXPECT_EQ(r.spans[1]["speaker"], "A");
  // B has 2 s of words (0 to 2) and A has 4 s (5 to 9), so the segment goes to A although B speaks
  // first and has more words.
  EXPECT_EQ(r.segments[0]["speaker"], "A");
  EXPECT_EQ(r.segments[0]["speaker_basis"], "word-overlap");
  EXPECT_EQ(r.segments[0]["timing"]["source"], "canonical-passage");
  // Equal seconds: the label that sorts first.
  const Value even{word("one", 2, 5, 0, 1), word("two", 6, 9, 1, 2), word("three", 10, 15, 5, 7)};
  // "three" now lasts from 5 to 7, so both speakers have 2 s. B still comes first in time, which
  // shows that the tie is not settled by order of speech.
  auto r2 = attribute_words_to_speakers(memo, outcome_for(memo, {even}), {{0, 2.2, "B"}, {4, 10, "A"}}, j("{}"));
  EXPECT_EQ(r2.segments[0]["speaker"], "A");
}

TEST(AttributeWordsToSpeakers, HalfOverlappedSegmentIsMultiple) {
  const Value memo = j(R"({"id":"m","segments":[{"id":"a","text":"Hello.","start":0,"end":4}]})");
  // A covers the whole segment and B covers 2 to 4, half of its 4 s. That is enough for
  // "multiple", and no single speaker is then named.
  auto r = attribute_words_to_speakers(memo, outcome_for(memo, {}), {{0, 4, "A"}, {2, 6, "B"}}, j("{}"));
  EXPECT_EQ(r.segments[0]["speaker_attribution"]["state"], "multiple");
  EXPECT_EQ(r.segments[0]["speaker"], "");
  EXPECT_EQ(r.summary["speaker_timeline_overlap_count"], 1);
  expect_counts_add_up(r.summary);
}

TEST(AttributeWordsToSpeakers, StaleEntriesGiveStaleSpans) {
  const Value memo = j(R"({"id":"m","segments":[{"id":"a","text":"Hello.","start":0,"end":4}]})");
  WordValidationOutcome o = outcome_for(memo, {});
  // Turn A covers the whole segment and would otherwise claim it, but a stale entry takes
  // precedence over the overlap.
  o.entries[0] = {Value::array(), "stale", "changed"};
  auto r = attribute_words_to_speakers(memo, o, {{0, 4, "A"}}, j(R"({"descriptor":{"joint":true}})"));
  EXPECT_EQ(r.spans[0]["speaker_attribution"]["state"], "stale");
  EXPECT_EQ(r.spans[0]["timing"]["reason_code"], "source-correspondence-stale");
  EXPECT_EQ(r.summary["stale_spans"], 1);
  // The last argument is stored in the provenance as it was given.
  EXPECT_EQ(r.provenance["diarization"], j(R"({"descriptor":{"joint":true}})"));
  expect_counts_add_up(r.summary);
}

}  // namespace
}  // namespace transcript_timing::test
