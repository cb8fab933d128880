/*
 * Checks two list helpers: one replaces items by the spans stored inside them, the other reads
 * speaker turns from JSON and gives nothing at all if a turn is malformed.
 */
#include "transcript_timing/timing_lists.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/json.h"

namespace transcript_timing {
namespace timing_lists_test {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }
std::vector<Value> list(std::string_view json) { return j(json).get<std::vector<Value>>(); }

TEST(ExpandAlignedSpans, ReplacesItemsByTheirSpans) {
  // The first item gives way to its two spans and the second, with an empty list, disappears.
  // Items without the member, or with one that is not an array, stay as they are.
  auto out = expand_aligned_spans(list(R"([{"aligned_spans":[1,2]},{"aligned_spans":[]},{"t":"x"},{"aligned_spans":"no"}])"));
  EXPECT_EQ(core::json::write_compact(Value(out)), R"([1,2,{"t":"x"},{"aligned_spans":"no"}])");
}

TEST(ReadSpeakerTurns, ReadsNumbersOfEveryKind) {
  // Integers become doubles. A negative start and an empty speaker are accepted, as reading checks
  // types and not whether a turn is usable.
  auto turns = read_speaker_turns(j(R"([{"start":2,"end":3.5,"speaker":"A","extra":true},{"start":-1,"end":4,"speaker":""}])"));
  ASSERT_TRUE(turns);
  EXPECT_EQ(*turns, (std::vector<SpeakerTurn>{{2.0, 3.5, "A"}, {-1.0, 4.0, ""}}));
}

TEST(ReadSpeakerTurns, OneMalformedTurnMakesTheWholeResultNothing) {
  // The arrays open with a good turn, so returning the part read so far would fail.
  for (const char* json : {
           R"([{"start":2,"end":3.5,"speaker":"A"},{"start":4,"end":5,"speaker":0}])",
           R"([{"start":2,"end":3.5,"speaker":"A"},{"start":4,"speaker":"B"}])",
           R"([{"start":2,"end":3.5,"speaker":"A"},{"start":"4","end":5,"speaker":"B"}])",
           R"([{"start":2,"end":3.5,"speaker":"A"},["not","an","object"]])",
           R"({"start":2,"end":3,"speaker":"A"})",
       }) {
    EXPECT_FALSE(read_speaker_turns(j(json))) << json;
  }
}

TEST(ReadSpeakerTurns, EmptyArrayIsAnEmptyListNotNothing) {
  auto turns = read_speaker_turns(j("[]"));
  ASSERT_TRUE(turns);
  EXPECT_TRUE(turns->empty());
}

}  // namespace timing_lists_test
}  // namespace transcript_timing
