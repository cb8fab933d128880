/*
 * Runs sanitize_name_part over a table in which letters, digits, hyphens and underscores survive
 * and anything else becomes one underscore per character, so 会议 gives two, not one per byte.
 */
#include "local_ai_runtime_packages/name_parts.h"

#include <gtest/gtest.h>

namespace local_ai_runtime_packages {
namespace {

TEST(SanitizeNamePart, OnlyLettersDigitsAndHyphensPass) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"metal", "metal"}, {"1.0.0", "1_0_0"}, {"e-mail", "e-mail"}, {"memo_id", "memo_id"},
      {"../", "___"},     {"会议", "__"},     {"", ""},             {"a/b\\c\x01", "a_b_c_"},
      {"B4567", "B4567"}, {"\xff", "_"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name_part(in), out) << in;
}

}  // namespace
}  // namespace local_ai_runtime_packages
