/*
 * Checks the turning of one Markdown line into plain text, where a line outside the accepted
 * inline markup gives nullopt rather than partly converted text.
 */
#include "summaries/plain_text.h"

#include <gtest/gtest.h>

namespace summaries {
namespace {

TEST(PlainPointLine, AcceptsPlainInlineMarkupAndRefusesTheRest) {
  // Numeric entities are decoded in both bases: 65, hex 42 and hex 43 give "ABC". A plus sign
  // before the digits is accepted, a minus is not. An exclamation mark is refused only where it
  // opens an image.
  const struct {
    const char* line;
    std::optional<std::string> plain;
  } cases[] = {
      {"  **Budget** is `fixed`  now ", "Budget is fixed now"},
      {"See [the plan](http://x/(a)) today", "See the plan today"},
      {"Keep [brackets] as written", "Keep [brackets] as written"},
      {"Tom &amp; Jerry &#65;&#x42;&#X+43;", "Tom & Jerry ABC"},
      {"snake_case_name and ~~gone~~", "snake_case_name and gone"},
      {"`` a `tick` b ``", "a `tick` b"},
      {"\\*literal\\* and a \\q", "*literal* and a \\q"},
      {"Wow!", "Wow!"},
      {"Tom & Jerry", std::nullopt},       // bare ampersand
      {"&unknown;", std::nullopt},
      {"&#xD800;", std::nullopt},          // surrogate
      {"&#-5;", std::nullopt},
      {"![img](a.png)", std::nullopt},
      {"a <b>tag</b>", std::nullopt},
      {"# Heading", std::nullopt},
      {"- item", std::nullopt},
      {"> quote", std::nullopt},
      {"+ plus", std::nullopt},
      {"**open", std::nullopt},
      {"** spaced**", std::nullopt},
      {"~strike~", std::nullopt},
      {"[open", std::nullopt},
      {"ends with \\", std::nullopt},
      {"`unclosed", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plain_point_line(c.line), c.plain) << c.line;
}

TEST(PlainPointLine, NestingIsBounded) {
  std::string deep = "x";
  // Each pass wraps the text in one more link with an empty target, so 17 passes nest 17 links; 16
  // is the deepest nesting accepted when the second argument starts at 0.
  for (int i = 0; i < 17; ++i) deep = "[" + deep + "]()";
  EXPECT_EQ(inline_markdown_plain_text(deep, 0), std::nullopt);
  std::string ok = "x";
  for (int i = 0; i < 16; ++i) ok = "[" + ok + "]()";
  EXPECT_EQ(inline_markdown_plain_text(ok, 0), "x");
}

}  // namespace
}  // namespace summaries
