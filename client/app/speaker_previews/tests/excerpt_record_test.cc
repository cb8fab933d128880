// Speaker preview excerpts: two required unsigned 32-bit positions, not ordered by the record.
#include <gtest/gtest.h>

#include <string>

#include "core/record.h"
#include "speaker_previews/excerpt_record.h"
#include "testing/record_errors.h"

namespace {

using speaker_previews::Excerpt;

// Gives the error text of a failed read, or "<ok>", so that both outcomes fit one table.
constexpr auto read_outcome = vtest::read_error<Excerpt>;

// The columns show where reading stops: a missing field is noticed at the closing brace, a value
// out of range at its last digit, and a repeated key at the end of its second name. An array is
// read by position, so [5,9] is start 5 and end 9, and its length must match.
TEST(ExcerptRecord, ReadCases) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"end":16000,"start":48000})", "<ok>"},  // start after end: not the record's business
      {R"({"start":0,"end":4294967295,"label":"A"})", "<ok>"},
      {R"({"start":0})", "missing field `end` at line 1 column 11"},
      {R"({"end":0})", "missing field `start` at line 1 column 9"},
      {R"({"start":-1,"end":0})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"start":1.5,"end":0})", "invalid type: floating point `1.5`, expected u32 at line 1 column 12"},
      {R"({"start":0,"end":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"start":0,"start":0,"end":0})", "duplicate field `start` at line 1 column 18"},
      {R"([5,9])", "<ok>"},
      {R"([5])", "invalid length 1, expected struct Excerpt with 2 elements at line 1 column 3"},
      {R"("5-9")", "invalid type: string \"5-9\", expected struct Excerpt at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.error) << c.text;
}

// The input has its members reversed and an unknown x: writing restores the order and drops x. The
// second value is the largest 32-bit position.
TEST(ExcerptRecord, WritesStartThenEnd) {
  auto e = Excerpt::from_json(R"({"end":16000,"start":48000,"x":[1]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_json(), R"({"start":48000,"end":16000})");
  EXPECT_EQ((Excerpt{.start = 0, .end = 4294967295u}).to_json(), R"({"start":0,"end":4294967295})");
}

}  // namespace
