/*
 * Checks that system errors become text with their number, that TRY hands the first error to the
 * caller, and that MUST ends the process on one.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace core {
namespace {

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail("not a digit", "bad_digit");
  return c - '0';
}

Result<int> sum_digits(char a, char b) { return TRY(parse_digit(a)) + TRY(parse_digit(b)); }

TEST(Try, PassesValuesOnAndStopsAtTheFirstError) {
  EXPECT_EQ(sum_digits('2', '3'), 5);
  auto bad = sum_digits('2', 'x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error("not a digit", "bad_digit"));
}

TEST(MustDeathTest, AbortsWithTheExpressionAndMessage) {
  EXPECT_EQ(MUST(parse_digit('7')), 7);
  // The statement runs in a child process, whose error output is matched as a regular expression,
  // hence the escaped brackets.
  EXPECT_DEATH(MUST(parse_digit('x')), "MUST\\(parse_digit\\('x'\\)\\) failed: not a digit");
}

}  // namespace
}  // namespace core
