// The text helpers as tables of inputs and what they give.
#include <gtest/gtest.h>

#include "recording_merge/segment_text.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;

TEST(SegmentText, NormalizationKeepsListedScriptsLowerCased) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The plain apostrophe is kept and the curly one dropped. A composed é stays, but a separate
  // accent is removed, leaving "cafe". U+0130 shows that filtering comes before lower-casing: the
  // dot that lower-casing adds survives, while the same dot in the input after x does not. U+2CEAF
  // is the last kept character of its range.
  const Case cases[] = {
      {"Hello, World!", "helloworld"},
      {"hello  World", "helloworld"},
      {"don't", "don't"},
      {"don\u2019t", "dont"},
      {"Stra\u00DFe", "stra\u00DFe"},
      {"caf\u00E9", "caf\u00E9"},
      {"cafe\u0301", "cafe"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"\u0130", "i\u0307"},
      {"x\u0307", "x"},
      {"Vi\u1EC7t", "vit"},
      {"\u6771\u4EAC\u30BF\u30EF\u30FC\u3002", "\u6771\u4EAC\u30BF\u30EF\u30FC"},
      {"\uFF21\uFF22\uFF43", ""},
      {"\u0645\u0631\u062D\u0628\u0627", ""},
      {"\u05E9\u05DC\u05D5\u05DD", ""},
      {"\u00B2", ""},
      {"3\u00D74", "3\u00D74"},
      {"\u00C0B\u0416", "\u00E0b\u0436"},
      {"\u0E01\u0E02 \uAC00\uD7A3 \U00020000\U0002CEAF\U0002CEB0", "\u0E01\u0E02\uAC00\uD7A3\U00020000\U0002CEAF"},
      {"\u0660\u0967", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rm::normalize_transcript_text(c.in), c.out) << c.in;
}

// Labels are added behind what the array already holds, and the middle field, "contact", is not
// copied.
TEST(SegmentText, CategoryLabelsAppendIdAndLabelOnly) {
  Value target = Value::array({"kept"});
  rm::collect_category_labels({}, target);
  EXPECT_EQ(target, Value::array({"kept"}));
  const std::vector<rm::CategoryRecord> table{{"email", "contact", "Email address"}, {"phone", "contact", "Phone"}};
  rm::collect_category_labels(table, target);
  EXPECT_EQ(target, Value::array({"kept", Value{{"id", "email"}, {"label", "Email address"}},
                                  Value{{"id", "phone"}, {"label", "Phone"}}}));
}

TEST(SegmentText, ItemIdsTakeTextIdsOfObjectsOnly) {
  std::unordered_set<std::string> ids{"old"};
  // The repeated "a" collapses in the set. The numeric id, the object without an id and the bare
  // text "a2" are skipped without an error.
  const std::vector<Value> items{Value{{"id", "a"}}, Value{{"id", "a"}}, Value{{"id", 7}}, Value{{"x", 1}}, Value("a2")};
  rm::collect_item_ids(items, ids);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"old", "a"}));
}

}  // namespace
