// The capture controls of a recording's integrity record: four required members, unknown ones
// skipped, no null accepted.
#include <gtest/gtest.h>

#include <string>

#include "recording/integrity_receipt.h"
#include "testing/record_errors.h"

namespace {

// Gives "<ok>" for a text that reads as controls and the reader's error message otherwise, so one
// table column can hold both outcomes.
constexpr auto read_outcome = vtest::read_error<recording::Controls>;

// Columns count from 1 and show where reading stopped. A wrong type is reported at the last
// character of the value: the `0` is character 38, and `null` ends at 18. A duplicate is reported
// at the closing quote of the second name, a missing member at the closing brace. An array is read
// too, its values in member order, but it must hold all four.
TEST(CaptureControls, ReadCases) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"microphone":"Built-in","microphone_muted":true,"system_audio":false,"output":"Speakers","gain":{"db":3}})",
       "<ok>"},
      {R"({"microphone":"m","microphone_muted":0,"system_audio":false,"output":"o"})",
       "invalid type: integer `0`, expected a boolean at line 1 column 38"},
      {R"({"microphone":"m","microphone_muted":false,"system_audio":false})", "missing field `output` at line 1 column 64"},
      {R"({"microphone_muted":false,"system_audio":false})", "missing field `microphone` at line 1 column 47"},
      {R"({"microphone":null,"microphone_muted":false,"system_audio":false,"output":"o"})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"microphone":"m","microphone":"m","microphone_muted":false,"system_audio":false,"output":"o"})",
       "duplicate field `microphone` at line 1 column 30"},
      {R"(["m",false,true,"o"])", "<ok>"},
      {R"(["m",false])", "invalid length 2, expected struct Controls with 4 elements at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.error) << c.text;
}

TEST(CaptureControls, WritesTheFourMembersInOrderAndDropsUnknownOnes) {
  // The input lists the members in reverse and holds escaped quotes, so the exact comparison below
  // shows that the writer sets the order and escapes the quotes again.
  auto c = recording::Controls::from_json(
      R"({"output":"Speakers","extra":1,"system_audio":true,"microphone_muted":false,"microphone":"USB \"Mic\""})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->to_json(), R"({"microphone":"USB \"Mic\"","microphone_muted":false,"system_audio":true,"output":"Speakers"})");
}

}  // namespace
