/*
 * Checks that term_values keeps only the string entries, in order and with duplicates, and returns
 * nothing when values or the whole input has another shape.
 */
#include "redaction/term_values.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

TEST(TermValues, KeepsStringValuesInOrder) {
  EXPECT_EQ(term_values(j(R"({"values":["b",1,"a","b",null]})")), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(term_values(j(R"({"values":"a"})")).empty());
  EXPECT_TRUE(term_values(j("[]")).empty());
}

}  // namespace
}  // namespace redaction
