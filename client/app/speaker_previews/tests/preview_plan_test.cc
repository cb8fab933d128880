/*
 * Pins down the JSON form of CachedPlan: one test reads a plan, writes it and reads it back, the
 * other pairs malformed texts with the exact error expected. The expected errors include a column,
 * so editing a case's JSON can shift its number.
 */
#include "speaker_previews/preview_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/record_errors.h"

namespace speaker_previews {
namespace {

constexpr auto read_error = vtest::read_error<CachedPlan>;

TEST(CachedPlan, ReadsWritesInKeyOrderAndRoundTrips) {
  // `note` and `extra` are unknown members that must be skipped, and the excerpt [1,2] is read by
  // position as start 1, end 2.
  auto p = CachedPlan::from_json(R"({"note":1,"speakers":{"SPEAKER_01":[{"end":9,"start":3}],
      "SPEAKER_00":[{"start":20,"end":10,"extra":true},[1,2]],"SPEAKER_01":[{"start":5,"end":6}]},"identity":"rev-1"})");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->speakers.size(), 2u);
  EXPECT_EQ(p->speakers["SPEAKER_01"], (std::vector<Excerpt>{{5, 6}}));  // the last array wins
  EXPECT_EQ(p->speakers["SPEAKER_00"][0], (Excerpt{20, 10}));             // bounds are not ordered
  const std::string text = p->to_json();
  // Speakers come out sorted by label, but excerpts keep their input order: 20-10 stays ahead of
  // 1-2.
  EXPECT_EQ(text,
            R"({"identity":"rev-1","speakers":{"SPEAKER_00":[{"start":20,"end":10},{"start":1,"end":2}],"SPEAKER_01":[{"start":5,"end":6}]}})");
  auto again = CachedPlan::from_json(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->speakers, p->speakers);
  auto empty = CachedPlan::from_json(R"({"identity":"x","speakers":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->speakers.empty());
}

TEST(CachedPlan, ReadingErrors) {
  struct Case {
    std::string text;
    // A missing field is reported at the closing brace (column 16 for `{"identity":"x"}`), a
    // duplicate at the end of the repeated key (26), a wrong sequence just before its bracket
    // (27).
    std::string error;
  } cases[] = {
      {R"({"identity":"x","speakers":{"A":[{"start":1}]}})", "missing field `end` at line 1 column 44"},
      {R"({"speakers":{}})", "missing field `identity` at line 1 column 15"},
      {R"({"identity":"x"})", "missing field `speakers` at line 1 column 16"},
      {R"({"identity":"x","identity":"y","speakers":{}})", "duplicate field `identity` at line 1 column 26"},
      {R"({"identity":"x","speakers":[]})", "invalid type: sequence, expected a map at line 1 column 27"},
      {R"({"identity":"x","speakers":{"A":[{"start":-1,"end":2}]}})", "invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {R"({"identity":"x","speakers":{"A":[{"start":4294967296,"end":2}]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"identity":"x","speakers":{"A":[{"start":1.5,"end":2}]}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 45"},
      {R"({"identity":null,"speakers":{}})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"identity":"x","speakers":{}}])", "trailing characters at line 1 column 31"},
  };
  // The input is streamed so that a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace speaker_previews
