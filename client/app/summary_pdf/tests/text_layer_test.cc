/*
 * Checks the PDF text helpers against literal inputs: the hex form of decoded text, the choice of
 * font dictionaries, and the error key given for a failed PDF. The `name` and `dict` helpers build
 * the objects that the second test feeds in.
 */
#include "summary_pdf/text_layer.h"

#include <gtest/gtest.h>

namespace summary_pdf {
namespace {

PdfObject name(std::string n) { return PdfObject{PdfName{std::move(n)}}; }
PdfDictionary dict(std::vector<PdfEntry> entries) {
  return PdfDictionary{std::move(entries)};
}

TEST(AppendUtf16Hex, WritesFourUpperCaseDigitsPerCodeUnit) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"A", "0041"},
      {"\xE4\xB8\xAD", "4E2D"},          // U+4E2D
      {"\xF0\x9F\x98\x80", "D83DDE00"},  // U+1F600: two surrogate units, high first
      {"", ""},
      {"a\xC3\xA9", "006100E9"},
      {"\xEF\xBF\xBF", "FFFF"},
  };
  for (const auto& c : cases) {
    // The leading "<" proves that the function appends to `out` and keeps what was there, even for
    // empty text.
    std::string out = "<";
    append_utf16_hex(c.text, out);
    EXPECT_EQ(out, "<" + std::string(c.expected)) << c.text;
  }
}

TEST(FontDictionaries, KeepsOnlyDictionariesTypedWithTheNameFont) {
  auto font_a = dict({{"Type", name("Font")}, {"BaseFont", name("A")}});
  auto font_b = dict({{"Subtype", name("Type0")}, {"Type", name("Font")}});
  // Near misses stand between the two matches, so the checks below cover both the filter and the
  // order of the result.
  std::vector<PdfObject> objects{
      PdfObject{font_a},
      PdfObject{dict({{"Type", name("font")}})},                     // lower case
      PdfObject{dict({{"Type", PdfObject{PdfString{"Font"}}}})},     // a string, not a name
      PdfObject{dict({{"BaseFont", name("Font")}})},                 // no Type
      PdfObject{PdfStream{dict({{"Type", name("Font")}}), "data"}},  // a stream
      PdfObject{PdfArray{{name("Font")}}},
      PdfObject{PdfReference{4, 0}},
      PdfObject{name("Font")},
      PdfObject{font_b},
  };
  auto fonts = font_dictionaries(objects);
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[0], font_a);
  EXPECT_EQ(fonts[1], font_b);
  EXPECT_TRUE(font_dictionaries({}).empty());
}

}  // namespace
}  // namespace summary_pdf

#include "summary_pdf/pdf_failed.h"

TEST(PdfFailed, EveryCallGivesItsOwnCopyOfTheKey) {
  core::Error a = summary_pdf::pdf_failed_error();
  core::Error b = summary_pdf::pdf_failed_error();
  // Changing one copy must leave the other intact; a shared buffer would show the X in `b` too.
  a.message[0] = 'X';
  EXPECT_EQ(b.message, "recording.export.pdfFailed");
  EXPECT_EQ(b.message.size(), 26u);
}
