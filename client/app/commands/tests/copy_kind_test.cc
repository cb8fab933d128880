// The kind argument of the copy command.
#include "commands/copy_kind.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace commands {
namespace {

// The match is by exact spelling, including case, and each failure must carry its full message.
TEST(CopyKindArgument, AcceptsTheTwoVariantNamesExactly) {
  EXPECT_EQ(read_copy_kind(vtest::json(R"("transcript")")), CopyKind::Transcript);
  EXPECT_EQ(read_copy_kind(vtest::json(R"("summary")")), CopyKind::Summary);
  // A string that matches neither name is an unknown variant, and the capital in "Transcript" is
  // enough for that; a JSON value of another type gets the type error instead.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("Transcript")", "unknown variant `Transcript`, expected `transcript` or `summary`"},
      {R"("notes")", "unknown variant `notes`, expected `transcript` or `summary`"},
      {"1", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto k = read_copy_kind(vtest::json(c.text));
    // Stops here on an accepted value, since k.error() needs a failed result.
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace commands
