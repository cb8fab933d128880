// The text layer over PDFs the tests build with the PDF library, and read back with Poppler's
// pdftotext where the copied text matters.
#define POINTERHOLDER_TRANSITION 4
#include "summary_pdf/pdf_text_layer.h"

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/process.h"
#include "summary_pdf/radical_folding.h"
#include "testing/temp_dir.h"

namespace summary_pdf {
namespace {

std::string cmap_of(bool two_byte, const std::vector<std::pair<uint32_t, std::u16string>>& entries) {
  return build_to_unicode(two_byte, entries);
}

// Describes one font of a make_pdf document; its position in the list gives its resource name, so
// the first is /F0.
struct FontSpec {
  bool type0 = false;
  std::string to_unicode;  // empty: no map
  bool as_name = false;    // a ToUnicode entry that is a name, not a reference
  int shared_with = -1;    // refer to the map of an earlier font
};

// One page showing "a" in every font; each font with its own ToUnicode map.
std::string make_pdf(const std::vector<FontSpec>& specs) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
  std::vector<QPDFObjectHandle> maps;
  std::string content = "BT 72 720 Td ";
  for (size_t i = 0; i < specs.size(); ++i) {
    const FontSpec& s = specs[i];
    QPDFObjectHandle font = QPDFObjectHandle::parse(
        s.type0 ? "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H >>"
                : "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    QPDFObjectHandle map;
    // The index must be that of an earlier font, since maps is filled as the loop goes.
    if (s.shared_with >= 0) {
      map = maps[static_cast<size_t>(s.shared_with)];
    } else if (!s.to_unicode.empty()) {
      // newStream makes an indirect object, so the font gets a reference to it, while the name
      // stays a direct value. For the name, to_unicode only has to be non-empty to reach this
      // branch.
      map = s.as_name ? QPDFObjectHandle::newName("/Identity-H") : QPDFObjectHandle::newStream(&pdf, s.to_unicode);
    }
    // Pushed even when uninitialized, so that positions in maps match those in specs and
    // shared_with finds the right one.
    maps.push_back(map);
    if (map.isInitialized()) font.replaceKey("/ToUnicode", map);
    const std::string name = "/F" + std::to_string(i);
    fonts.replaceKey(name, pdf.makeIndirectObject(font));
    // Both forms show code 0x61, as two bytes for Type0 and as one byte for the simple font, so a
    // test map needs an entry for 0x61 in the matching width.
    content += name + (s.type0 ? " 12 Tf <0061> Tj " : " 12 Tf (a) Tj ");
  }
  content += "ET";
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Resources", QPDFObjectHandle::parse("<< >>"));
  page.getKey("/Resources").replaceKey("/Font", fonts);
  page.replaceKey("/Contents", pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, content)));
  QPDFPageDocumentHelper(pdf).addPage(page, false);
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Keeps the time out of the file ID, so the same specs give the same bytes.
  w.setDeterministicID(true);
  w.write();
  auto b = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// The decoded ToUnicode maps of the document's fonts, in object order.
std::vector<std::string> maps_of(const std::string& bytes) {
  QPDF pdf;
  pdf.processMemoryFile("t", bytes.data(), bytes.size());
  std::vector<std::string> out;
  for (auto& o : pdf.getAllObjects()) {
    // Goes through fonts, not maps, so a map shared by two fonts is listed twice.
    if (!o.isDictionary() || !o.getKey("/Type").isName() || o.getKey("/Type").getName() != "/Font") continue;
    auto m = o.getKey("/ToUnicode");
    if (!m.isStream()) continue;
    // Decoded here, which lets tests compare with build_to_unicode output whether or not the
    // stream is compressed.
    auto data = m.getStreamData(qpdf_dl_generalized);
    out.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  return out;
}

const std::string k2F00 = "\xE2\xBC\x80";  // KANGXI RADICAL ONE
const std::string k4E00 = "\xE4\xB8\x80";  // CJK UNIFIED IDEOGRAPH-4E00

TEST(RadicalFolding, TheCarriedTableParsesAndFoldsRadicals) {
  auto table = parse_folding_table(radical_table_text());
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_GE(table->size(), 341u);
  EXPECT_EQ(table->at(0x2F00), 0x4E00u);
  EXPECT_EQ(table->at(0x2E8D), 0x5C0Fu);  // the second code point of a range
  // In turn: no semicolon, a negative target, a surrogate target, a source that is not
  // hexadecimal, and a source above 0x10FFFF.
  for (const char* bad : {"2F00", "2F00 ; -1", "2F00 ; D800", "XYZ ; 4E00", "110000 ; 4E00"})
    EXPECT_FALSE(parse_folding_table(bad)) << bad;
  // A range whose end lies before its start is accepted and adds nothing, as do comment and blank
  // lines.
  auto empty_range = parse_folding_table("2F01..2F00 ; 4E00\n# only a comment\n\n");
  ASSERT_TRUE(empty_range);
  EXPECT_TRUE(empty_range->empty());
}

TEST(ToUnicodeMap, IsWrittenInBlocksOfAHundred) {
  std::vector<std::pair<uint32_t, std::u16string>> entries;
  // 250 entries give blocks of 100, 100 and 50; the last code is 249, or F9.
  for (uint32_t c = 0; c < 250; ++c) entries.emplace_back(c, u"A");
  // A character above U+FFFF must come out as its two surrogate units in one hex string, D83DDE00.
  entries.back().second = u"\U0001F600";
  const std::string one = build_to_unicode(false, entries);
  EXPECT_NE(one.find("1 begincodespacerange\n<00> <FF>\nendcodespacerange\n100 beginbfchar\n<00> <0041>\n"),
            std::string::npos);
  EXPECT_NE(one.find("endbfchar\n50 beginbfchar\n"), std::string::npos);
  EXPECT_NE(one.find("<F9> <D83DDE00>\nendbfchar\nendcmap\n"), std::string::npos);
  EXPECT_TRUE(one.starts_with("/CIDInit /ProcSet findresource begin\n"));
  EXPECT_TRUE(one.ends_with("endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n"));
  // Empty text is written as <> and must survive parsing as an entry, not disappear.
  const std::string two = build_to_unicode(true, {{0x61, u""}});
  EXPECT_NE(two.find("<0000> <FFFF>\nendcodespacerange\n1 beginbfchar\n<0061> <>\nendbfchar\n"), std::string::npos);
  auto parsed = parse_to_unicode(two);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 1u);
  // The first range counts up from A, so 0x63 gets C. The second takes its values from the list,
  // so 0x101 gets the second one. The two also differ in code width, which the keys below must
  // repeat.
  auto ranges = parse_to_unicode("2 beginbfrange\n<61> <63> <0041>\n<0100> <0101> [<4E00> <D83DDE00>]\nendbfrange");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->at({1, 0x63}), u"C");
  EXPECT_EQ(ranges->at({2, 0x101}), u"\U0001F600");
  // Without the closing ">" the hex string runs to the end of the text, and the whole map is
  // refused.
  EXPECT_FALSE(parse_to_unicode("1 beginbfchar\n<61> <0041\n"));
}

TEST(PdfTextLayer, RadicalsTakeTheFormOfThePageText) {
  // The font says U+2F00 while the page has U+4E00. Both fold to U+4E00, so the map takes the
  // page's form.
  const std::string radical = make_pdf({{false, cmap_of(false, {{0x61, u"\u2F00"}})}});
  auto out = rewrite_pdf_text_layer(radical, "x" + k4E00);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_NE(*out, radical);
  auto maps = maps_of(*out);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], build_to_unicode(false, {{0x61, u"\u4E00"}}));

  // The other direction: the page text decides, not the folding table, so a unified ideograph
  // becomes a radical when the page has the radical.
  const std::string unified = make_pdf({{true, cmap_of(true, {{0x61, u"\u4E00"}})}});
  auto back = rewrite_pdf_text_layer(unified, k2F00);
  ASSERT_TRUE(back);
  EXPECT_EQ(maps_of(*back).at(0), build_to_unicode(true, {{0x61, u"\u2F00"}}));
  // The same document twice gives the same bytes.
  EXPECT_EQ(*rewrite_pdf_text_layer(unified, k2F00), *back);

  // With both forms on the page, the ideograph in the map could stand for either, so the rewrite
  // refuses to choose.
  auto ambiguous = rewrite_pdf_text_layer(unified, k2F00 + k4E00);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message, "recording.export.pdfTextAmbiguous");
}

TEST(PdfTextLayer, LeavesWhatNeedsNoChangeAsPrinted) {
  // The ideograph in the page text has no counterpart in the map, and the second font has no map
  // at all; equality with the input shows that the file was not written anew.
  const std::string plain = make_pdf({{false, cmap_of(false, {{0x61, u"a"}})}, {false, ""}});
  auto same = rewrite_pdf_text_layer(plain, "abc" + k4E00);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, plain);
  // The map here is a name, not a stream; "x" only makes make_pdf add the entry.
  const std::string named = make_pdf({{false, "x", true}});
  EXPECT_EQ(*rewrite_pdf_text_layer(named, k4E00), named);
}

TEST(PdfTextLayer, ASharedMapIsRewrittenOnce) {
  // The second font refers to the map of font 0.
  const std::string shared = make_pdf({{false, cmap_of(false, {{0x61, u"\u2F00"}})}, {false, "", false, 0}});
  auto out = rewrite_pdf_text_layer(shared, k4E00);
  ASSERT_TRUE(out);
  const auto maps = maps_of(*out);
  // Two results for one stream, because maps_of lists a map once for each font that uses it.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], maps[1]);
  EXPECT_NE(maps[0].find("<61> <4E00>"), std::string::npos);
}

TEST(PdfTextLayer, RefusesWhatItCannotRead) {
  // Neither input can be opened: recovery is off in the rewrite, so qpdf's exception becomes the
  // general failure.
  for (const std::string& bad : {std::string("%PDF-1.7 nonsense"), std::string()}) {
    auto r = rewrite_pdf_text_layer(bad, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recording.export.pdfFailed");
  }
  const std::string broken = make_pdf({{false, "1 beginbfchar\n<61> <0041\n"}});
  EXPECT_EQ(rewrite_pdf_text_layer(broken, "a").error().message, "recording.export.pdfFailed");
  // A lone surrogate passes the CMap parser, which stores plain units, and is refused when the
  // units are decoded to characters.
  const std::string lone = make_pdf({{false, cmap_of(false, {{0x61, u"\xD800"}})}});
  EXPECT_EQ(rewrite_pdf_text_layer(lone, "a").error().message, "recording.export.pdfFailed");
  // One font more than kMaxFonts. None has a map, so only the count can cause the failure.
  std::vector<FontSpec> many(257, FontSpec{false, ""});
  EXPECT_EQ(rewrite_pdf_text_layer(make_pdf(many), "a").error().message, "recording.export.pdfFailed");
  // Exactly kMaxFonts is still accepted.
  std::vector<FontSpec> enough(256, FontSpec{false, ""});
  EXPECT_TRUE(rewrite_pdf_text_layer(make_pdf(enough), "a"));
}

TEST(PdfTextLayer, PopplerReadsThePageTextAfterTheRewrite) {
  vtest::TempDir dir;
  const std::string radical = make_pdf({{false, cmap_of(false, {{0x61, u"\u2F00"}})}});
  auto out = rewrite_pdf_text_layer(radical, k4E00);
  ASSERT_TRUE(out);
  // Each call overwrites the same two files, so the text must be taken before the next call.
  auto text_of = [&](const std::string& bytes) {
    const auto file = dir.path() / "t.pdf";
    std::ofstream(file, std::ios::binary) << bytes;
    const auto txt = dir.path() / "t.txt";
    std::string cmd = "pdftotext -enc UTF-8 " + file.string() + " " + txt.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::stringstream s;
    s << std::ifstream(txt).rdbuf();
    return s.str();
  };
  // Confirms that Poppler reads the radical from the input; without this, the checks below could
  // pass on a document that never showed one.
  EXPECT_NE(text_of(radical).find(k2F00), std::string::npos);
  const std::string after = text_of(*out);
  EXPECT_NE(after.find(k4E00), std::string::npos) << after;
  EXPECT_EQ(after.find(k2F00), std::string::npos) << after;
}

// A page showing glyph 68 of a CID font over `program`; `form_fonts` also names the font in the
// catalog's form resources, a use the pages do not show.
std::string make_embedded_pdf(const std::string& program, bool form_fonts) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle file = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, program));
  // The length of the font program before compression, which program_of reads back.
  file.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(program.size())));
  QPDFObjectHandle descriptor = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /FontDescriptor /FontName /AAAAAA+DejaVuSans /Flags 4 /ItalicAngle 0 /Ascent 928 /Descent -236 "
      "/CapHeight 729 /StemV 80 /FontBBox [0 0 1000 1000] >>"));
  descriptor.replaceKey("/FontFile2", file);
  // With the Identity mapping here and Identity-H on the Type0 font, code 0x44 is CID 68 and glyph
  // 68.
  QPDFObjectHandle cid_font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /AAAAAA+DejaVuSans /CIDToGIDMap /Identity "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> >>"));
  cid_font.replaceKey("/FontDescriptor", descriptor);
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type0 /BaseFont /AAAAAA+DejaVuSans /Encoding /Identity-H >>"));
  font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({cid_font}));
  // Maps the shown code to "a", which the page text in the test also contains, so the rewrite
  // finds nothing to change.
  font.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(&pdf, build_to_unicode(true, {{0x44, u"a"}})));
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
  page.replaceKey("/Resources", QPDFObjectHandle::parse("<< /Font << >> >>"));
  page.getKey("/Resources").getKey("/Font").replaceKey("/F0", font);
  // Two bytes per code, as Identity-H expects: <0044> is one glyph.
  page.replaceKey("/Contents", pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, "BT /F0 12 Tf 72 720 Td <0044> Tj ET")));
  QPDFPageDocumentHelper(pdf).addPage(page, false);
  if (form_fonts) {
    QPDFObjectHandle form = QPDFObjectHandle::parse("<< /Fields [] /DR << /Font << >> >> >>");
    form.getKey("/DR").getKey("/Font").replaceKey("/F0", font);
    pdf.getRoot().replaceKey("/AcroForm", form);
  }
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.write();
  auto b = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// The embedded program as the reader of the exported file gets it, and the length it declares.
std::pair<std::string, long long> program_of(const std::string& bytes) {
  QPDF pdf;
  pdf.processMemoryFile("t", bytes.data(), bytes.size());
  for (auto& o : pdf.getAllObjects()) {
    // getKey gives null for a missing key, so dictionaries without a font program are passed over.
    // The first one found is returned, which suffices for documents with a single embedded font.
    if (!o.isDictionary() || !o.getKey("/FontFile2").isStream()) continue;
    QPDFObjectHandle file = o.getKey("/FontFile2");
    auto data = file.getStreamData(qpdf_dl_generalized);
    return {std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
            file.getDict().getKey("/Length1").getIntValue()};
  }
  // An empty program and length 0, which match none of the test's cases, so a lost font shows up
  // as a failure.
  return {};
}

// The fonts are those the print embedded: with no map to change, the file is the printed one, byte
// for byte, whether or not its pages show only some glyphs of a font.
TEST(PdfTextLayer, EmbeddedFontsStayAsPrinted) {
  // The first two cases need a real font program, so the test is skipped where this one is not
  // installed.
  const auto font = core::fs::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  if (!font) GTEST_SKIP() << "DejaVu Sans is not installed";
  const struct {
    const char* name;
    std::string program;
    bool form_fonts;
  } cases[] = {
      {"shown on the page", *font, false},
      {"also named by the form resources", *font, true},
      {"not a font program", std::string(4096, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printed = make_embedded_pdf(c.program, c.form_fonts);
    auto out = rewrite_pdf_text_layer(printed, "a");
    ASSERT_TRUE(out) << out.error().message;
    // Equal bytes already imply the two checks that follow; those show on failure whether the font
    // program or its declared length differs.
    EXPECT_EQ(*out, printed);
    const auto [program, length] = program_of(*out);
    EXPECT_EQ(program, c.program);
    EXPECT_EQ(length, static_cast<long long>(c.program.size()));
  }
}

}  // namespace
}  // namespace summary_pdf
