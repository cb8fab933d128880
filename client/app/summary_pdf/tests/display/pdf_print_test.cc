// A summary page printed by the real print stage on a private X server: the PDF's copied text, as
// Poppler reads it, is the page text, Chinese included. (The test font has no Kangxi radicals; the
// radical rewrite is read back through Poppler in the text-layer tests.)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/unicode.h"
#include "testing/display_test.h"

namespace {

namespace fs = std::filesystem;

class SummaryPdfPrint : public vtest::DisplayTest {};

std::string pdftotext(const fs::path& pdf, const fs::path& txt) {
  const std::string cmd = "pdftotext -enc UTF-8 '" + pdf.string() + "' '" + txt.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "<pdftotext failed>";
  std::stringstream s;
  s << std::ifstream(txt).rdbuf();
  return s.str();
}

// Words in order: line breaks and page layout are Poppler's, the words are the page's.
std::string words(std::string_view text) { return core::unicode::collapse_white_space(text); }

// On a desktop in English, Russian or Chinese: GTK names its file printer in the desktop's language.
TEST_F(SummaryPdfPrint, ThePrintedPageReadsAsThePageTextInEveryDesktopLanguage) {
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftotext is not installed";
  for (const char* language : {"en", "ru", "zh_CN"}) {
    SCOPED_TRACE(language);
    fs::remove(out_.file("export.pdf"));
    auto probe = run_probe("summary_pdf_print_probe", {out_.path().string()},
                           {.env = {"GTK_PRINT_BACKENDS=file", "LANG=C.UTF-8", std::string("LANGUAGE=") + language}});
    ASSERT_TRUE(probe) << probe.error().message;
    const auto& r = probe->report;
    SCOPED_TRACE(probe->text);
    ASSERT_FALSE(r.contains("error"));
    EXPECT_GT(r["printed_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(r["folder_left"], false);
    EXPECT_EQ(r["busy_after"], false);
    const std::string text = pdftotext(out_.file("export.pdf"), out_.file("export.txt"));
    EXPECT_EQ(words(text), words(r["reading_text"].get<std::string>()))
        << "printed as: " << pdftotext(out_.file("printed.pdf"), out_.file("printed.txt"));
  }
}

}  // namespace
