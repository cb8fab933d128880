#include "memory/cjk_tokens.h"

#include <gtest/gtest.h>

namespace memory {
namespace {

TEST(CollectCjkIdeographs, TakesOnlyTheIdeographRange) {
  EXPECT_EQ(collect_cjk_ideographs("Q3会议纪要ㄅ"), (std::vector<std::string>{"会", "议", "纪", "要"}));
  // Both ends of U+3400..U+9FFF are inside; U+33FF, U+A000 and U+20000 are outside.
  EXPECT_EQ(collect_cjk_ideographs("\u33ff\u3400\u9fff\ua000\U00020000"), (std::vector<std::string>{"\u3400", "\u9fff"}));
  EXPECT_TRUE(collect_cjk_ideographs("hello").empty());
}

}  // namespace
}  // namespace memory
