#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace core::unicode {
namespace {

// clang-format off
TEST(DecodeUtf8, ReplacesEachIllFormedSubpartWithOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::u32string want;
  };
  const std::vector<Case> cases = {
      {"", U""},
      {"déf", U"d\u00E9f"},
      {"😀", U"\U0001F600"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"\xFF", U"\uFFFD"},
      {"a\xC3", U"a\uFFFD"},                              // truncated at the end
      {"\xE2\x82z", U"\uFFFDz"},                          // truncated three-byte sequence
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80\x80", U"\uFFFD\uFFFD"},                      // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.want) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.want.find(U'\uFFFD') == std::u32string::npos);
    EXPECT_EQ(sanitize_utf8(c.bytes), encode_utf8(c.want));
    EXPECT_EQ(scalar_count(c.bytes), c.want.size());
  }
}

TEST(EncodeUtf8, WritesScalarsAndReplacesNonScalars) {
  EXPECT_EQ(encode_utf8(U'A'), "A");
  EXPECT_EQ(encode_utf8(U'\u00E9'), "\xC3\xA9");
  EXPECT_EQ(encode_utf8(U'\u20AC'), "\xE2\x82\xAC");
  EXPECT_EQ(encode_utf8(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(encode_utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(char32_t{0x110000}), "\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(U"d\u00E9f\U0001F600"), "déf😀");
}

TEST(CharacterProperties, FollowUnicodeNotAscii) {
  struct Case {
    char32_t c;
    bool alphabetic, numeric, white_space;
  };
  const std::vector<Case> cases = {
      {U'd',      true,  false, false},
      {U'\u00E9', true,  false, false},  // é
      {U'\u4E2D', true,  false, false},  // CJK ideograph
      {U'7',      false, true,  false},
      {U'\u0661', false, true,  false},  // Arabic-Indic digit one (Nd)
      {U'\u2167', true,  true,  false},  // Roman numeral eight (Nl, also Alphabetic)
      {U'\u00BD', false, true,  false},  // vulgar fraction one half (No)
      {U'_',      false, false, false},
      {U'\u00A0', false, false, true},   // no-break space
      {U'\u3000', false, false, true},   // ideographic space
      {U'\u0085', false, false, true},   // next line
      {U'\u2028', false, false, true},   // line separator
      {U'\u200B', false, false, false},  // zero width space is not white space
      {U'\t',     false, false, true},
  };
  for (const auto& c : cases) {
    const auto hex = testing::PrintToString(static_cast<uint32_t>(c.c));
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << hex;
    EXPECT_EQ(is_numeric(c.c), c.numeric) << hex;
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric) << hex;
    EXPECT_EQ(is_white_space(c.c), c.white_space) << hex;
  }
  for (char32_t c : decode_utf8("déf")) EXPECT_TRUE(is_alphabetic(c));
}

TEST(CaseMapping, UsesFullMappingsWithoutLanguageRules) {
  EXPECT_EQ(full_lowercase(U'\u0130'), U"i\u0307");        // İ becomes i + combining dot above
  EXPECT_EQ(full_lowercase(U'A'), U"a");
  EXPECT_EQ(full_lowercase(U'a'), U"a");
  EXPECT_EQ(full_lowercase(U'\u1E9E'), U"\u00DF");         // capital sharp s
  EXPECT_EQ(full_lowercase(U'\U00010400'), U"\U00010428");  // Deseret, outside the BMP
  EXPECT_EQ(full_lowercase(U'1'), U"1");

  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const std::vector<Case> cases = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"İstanbul", "i\u0307stanbul", "İSTANBUL"},
      {"I", "i", "I"},  // root locale: no dotless i
      {"straße", "straße", "STRASSE"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},  // final sigma
      {"", "", ""},
      {"A\xFF" "B", "a\uFFFDb", "A\uFFFDB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
}

TEST(WhiteSpace, TrimBlankAndCollapseUseUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    const char* trimmed;
    const char* collapsed;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {" \t\n", "", ""},
      {"\u3000 a\u00A0\n", "a", "a"},                            // ideographic and no-break space around
      {"  a \u3000 b\n\nc  ", "a \u3000 b\n\nc", "a b c"},
      {"a\u200Bb", "a\u200Bb", "a\u200Bb"},                      // zero width space stays
      {"\u0085x\u2028", "x", "x"},                               // next line and line separator
      {" \xFF ", "\xFF", "\xFF"},                                // a stray byte is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(collapse_white_space(c.text), c.collapsed) << c.text;
    EXPECT_EQ(is_blank(c.text), std::string_view(c.trimmed).empty()) << c.text;
  }
}
// clang-format on

TEST(Utf8Shape, FollowsTheBytePatternWhereTheStrictCheckRefuses) {
  struct Case {
    std::string_view bytes;
    bool shaped;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true, true},
      {"journal-1.log", true, true},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x99", true, true},
      {"\xC0\x80", true, false},                // overlong NUL: the pattern holds
      {"\xED\xA0\x80", true, false},           // a surrogate
      {"\xC3", false, false},                    // cut short
      {"a\x80" "b", false, false},               // a stray continuation byte
      {"\xF8\x88\x80\x80\x80", false, false},  // no five-byte forms
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_utf8_shape(c.bytes), c.shaped) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

}  // namespace
}  // namespace core::unicode
