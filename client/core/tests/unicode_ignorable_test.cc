#include "core/unicode_ignorable.h"

#include <gtest/gtest.h>

namespace core::unicode {
namespace {

// The characters that render as nothing, and their neighbours that show something or space.
TEST(DefaultIgnorable, TellsTheCharactersThatShowNothing) {
  for (char32_t c : {U'\u200B', U'\u200C', U'\u200D', U'\u00AD', U'\u2060', U'\uFEFF', U'\u200E', U'\u200F', U'\u2066',
                     U'\u034F', U'\U000E0041'})
    EXPECT_TRUE(is_default_ignorable(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U' ', U'-', U'\u00A0', U'\u2009', U'\u0301', U'\u0664', U'\uFF20', U'\u2010'})
    EXPECT_FALSE(is_default_ignorable(c)) << static_cast<uint32_t>(c);
  EXPECT_EQ(without_default_ignorables(U"\uFEFFma\u00ADria\u200B@x\u200E"), U"maria@x");
}

}  // namespace
}  // namespace core::unicode
