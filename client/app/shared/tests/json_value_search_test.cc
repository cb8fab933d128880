// The JSON search and collection functions that several services share, one table per function.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/json.h"

#include "ask_ai/memo_references.h"
#include "diagnostics/memo_id_lists.h"
#include "evaluation/segment_speakers.h"
#include "local_speaker_diarization/label_thresholds.h"
#include "memory/key_filter.h"
#include "pipeline/turn_labels.h"
#include "redaction/segment_lookup.h"

namespace json_value_search_test {

namespace {

using core::json::Value;
using Strings = std::vector<std::string>;

// The text must be a JSON array; its elements become the vector whose address the tests pass on.
std::vector<Value> list(std::string_view text) { return vtest::json(text).get<std::vector<Value>>(); }

// Each row names the tag of the element that must be found. In the first row three elements
// resemble 12 (a text, a float, a negative number) and come before the integer, so a looser
// comparison would return the wrong tag. "012" and "+12" have the same numeric value as 12 but are
// not its canonical text. The "max" row uses the largest unsigned 64-bit integer, which a signed
// conversion would spoil. In the row with no texts and three objects, the integer 3 is passed over
// and the element with the text id "a" is found.
TEST(FindSegmentByIdText, MatchesOnlyTheCanonicalDecimalTextOfANonNegativeInteger) {
  struct Case {
    const char* objects;
    Strings texts;
    const char* expected_tag;  // "" = nothing found
  };
  const Case cases[] = {
      {R"([{"id":"12","t":"text"},{"id":12.0,"t":"float"},{"id":-12,"t":"neg"},{"id":12,"t":"int"}])",
       {"12", "x"},
       "int"},
      {R"([{"id":12,"t":"int"}])", {"012"}, ""},
      {R"([{"id":12,"t":"int"}])", {"+12"}, ""},
      {R"([{"id":0,"t":"zero"}])", {"0"}, "zero"},
      {R"([{"id":18446744073709551615,"t":"max"}])", {"18446744073709551615"}, "max"},
      {R"([{"id":3,"t":"int"},{"id":"a","t":"text"},{"t":"none"}])", {}, "text"},
      {R"([{"id":3,"t":"int"}])", {}, ""},
      {R"([])", {"1"}, ""},
  };
  for (const auto& c : cases) {
    auto objects = list(c.objects);
    const Value* found = redaction::find_segment_by_id_text({&objects}, c.texts);
    // An empty expected tag means a null result, so found is dereferenced only in the other
    // branch, after ASSERT_NE.
    if (*c.expected_tag == '\0') {
      EXPECT_EQ(found, nullptr) << c.objects;
    } else {
      ASSERT_NE(found, nullptr) << c.objects;
      EXPECT_EQ(found->at("t"), c.expected_tag) << c.objects;
    }
  }
}

TEST(FindSegmentByIdText, WalksChainedListsInOrderAndSkipsAnAbsentList) {
  auto first = list(R"([{"id":1,"t":"a"}])");
  auto last = list(R"([{"id":2,"t":"b"},{"id":1,"t":"c"}])");
  // The match lies behind the null entry, so the walk must continue past it instead of ending
  // there.
  const Value* found = redaction::find_segment_by_id_text({&first, nullptr, &last}, {"2"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->at("t"), "b");
  EXPECT_EQ(redaction::find_segment_by_id_text({nullptr, &last}, {"1"})->at("t"), "c");
}

TEST(AnyItemRefersTo, NeedsATextIdInTheSetAndAReferencedRecordingOfTheSet) {
  // The rows share these three items, and one and the same item has to meet both conditions. In
  // the first row i1 has a listed id and m1 is referred to, but only by the other two items, so
  // the answer is false.
  auto items = list(R"([{"id":"i1","memo_id":"m9"},{"id":7,"sources":[{"memo_id":"m1"}]},
                        {"id":"i2","nested":{"memo_ids":["m1"]}}])");
  struct Case {
    std::set<std::string> item_ids, memo_ids;
    bool expected;
  };
  const Case cases[] = {
      {{"i1"}, {"m1"}, false},    // in the set of items but refers to another recording
      {{"7"}, {"m1"}, false},     // refers to m1 but its id is a number
      {{"i2"}, {"m1"}, true},     // found deep inside the item
      {{}, {"m1"}, false},        // no item ids
      {{"i1", "i2"}, {}, false},  // no recording ids
      {{"i1"}, {"m9"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask_ai::any_item_refers_to({&items}, c.item_ids, c.memo_ids), c.expected);
}

TEST(SpeakerLabelLists, TurnLabelsKeepEmptyTextsWhileEvaluationSpeakersSkipThem) {
  // Both functions pass over the number 3, the missing key and the bare "x", and both keep the
  // repeated "A"; they differ only on the empty text.
  auto turns = list(R"([{"speaker":"A"},{"speaker":""},{"speaker":3},{},{"speaker":"A"},"x"])");
  EXPECT_EQ(pipeline::speaker_labels_of_turns(turns), (Strings{"A", "", "A"}));
  EXPECT_EQ(evaluation::nonempty_speakers({&turns}), (Strings{"A", "A"}));
  auto more = list(R"([{"speaker":"B"}])");
  EXPECT_EQ(evaluation::nonempty_speakers({&turns, nullptr, &more}), (Strings{"A", "A", "B"}));
  EXPECT_TRUE(pipeline::speaker_labels_of_turns({}).empty());
}

TEST(MemoIdsOf, OverAnAbsentMiddleListWalksTheFirstAndTheLast) {
  auto first = list(R"([{"memo_id":"a"},{"memo_id":1},{"memo_id":""}])");
  auto last = list(R"([{"memo_id":"a"},{"other":"b"},{"memo_id":"c"}])");
  // Repeats across lists stay, so "a" appears twice, and the empty id is kept while the number 1
  // is not.
  EXPECT_EQ(diagnostics::memo_ids_of({&first, nullptr, &last}), (Strings{"a", "", "a", "c"}));
  EXPECT_TRUE(diagnostics::memo_ids_of({nullptr}).empty());
}

TEST(RetainKeysIn, KeepsOnlyListedKeysInOrder) {
  std::map<std::string, Value> map{{"a", 1}, {"b", 2}, {"c", 3}};
  // The order of the listed keys has no effect, since the map stays sorted by key, and "zz" adds
  // no entry.
  memory::retain_keys_in(map, {"c", "a", "zz"});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(std::next(map.begin())->first, "c");
  memory::retain_keys_in(map, {});
  EXPECT_TRUE(map.empty());
}

TEST(LabelsBelow, IsStrictlyBelowAndNeverForNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "b" sits exactly on the limit of 2.0 and drops out, while negative zero and negative infinity
  // lie below it.
  std::map<std::string, double> values{
      {"a", 1.999}, {"b", 2.0}, {"c", nan}, {"d", -0.0}, {"e", -std::numeric_limits<double>::infinity()}};
  // The result follows the order of the labels asked for, not of the map, and "a" comes out twice
  // because it is asked for twice.
  EXPECT_EQ(local_speaker_diarization::labels_below({"b", "a", "c", "d", "e", "a"}, values, 2.0),
            (Strings{"a", "d", "e", "a"}));
  // A label without a value is left out rather than treated as zero, which would be below 5.0.
  EXPECT_EQ(local_speaker_diarization::labels_below({"a", "unknown"}, values, 5.0), (Strings{"a"}));
  // Comparisons with NaN are false, so a NaN limit selects nothing.
  EXPECT_TRUE(local_speaker_diarization::labels_below({"a", "b"}, values, nan).empty());
}

}  // namespace

}  // namespace json_value_search_test
