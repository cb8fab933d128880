/*
 * Checks that every letter or digit, Chinese characters included, repeats its item's span, while
 * spaces and punctuation give none, so "..." leaves no trace.
 */
#include "live_translation/alphanumeric_spans.h"

#include <gtest/gtest.h>

namespace live_translation {
namespace {

TEST(AlphanumericSpans, OneSpanPerAlphanumericCharacter) {
  using Span = std::pair<double, double>;
  std::vector<std::pair<std::string, Span>> items{{"a b!", {0, 1}}, {"...", {1, 2}}, {"你好2", {2, 3.5}}};
  EXPECT_EQ(alphanumeric_spans<Span>(items),
            (std::vector<Span>{{0, 1}, {0, 1}, {2, 3.5}, {2, 3.5}, {2, 3.5}}));
}

}  // namespace
}  // namespace live_translation
