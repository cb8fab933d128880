/*
 * Pins down how Markdown text is split into structural classes, which problems are reported ahead
 * of a preview, and which characters get escaped. The scan tests turn a result into a digit string
 * through one helper and compare it with a string of equal length. The preview and escaping tests
 * call their functions directly, and no state passes between tests.
 */
#include "redaction/markdown_structure.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"

namespace redaction {
namespace {

// The classes as one digit per character, so a case reads as two aligned lines.
std::string classes(std::u32string_view text) {
  std::string out;
  // One digit stands for one code point, which works only while the class values stay between 0
  // and 9.
  for (auto c : scan_markdown_structure(text)) out += static_cast<char>('0' + static_cast<int>(c));
  return out;
}

TEST(RedactionMarkdownScan, Classes) {
  // In the expected strings 7 marks delimiters and 0 plain text. Two backticks are not closed by
  // one, so that case stays all 0. A three-backtick fence is closed by four, but not by two, and
  // then it runs to the end of the text.
  struct Case {
    std::u32string text;
    std::string expected;
  } cases[] = {
      {U"a `b` c", "0071700"},
      {U"``x` y``", "77111177"},
      {U"a ` b", "00000"},
      {U"``x`", "0000"},
      {U"```mermaid\nA-->B\n```", std::string(10, '7') + "0" + "33333" + "0" + "777"},
      {U"```Mermaid \nA\n```", std::string(11, '7') + "030777"},
      {U"```mermaid-x\nA\n```", std::string(12, '7') + "020777"},
      {U"    ```\nx", "000000000"},  // indented four spaces: ordinary text
      {U"   ```\nx\n", std::string(6, '7') + "020"},
      {U"```\n~~~\n````\ny", "777" "0" "222" "0" "7777" "0" "0"},
      {U"```\nx\n`` \ny", "777" "0" "2" "0" "222" "0" "2"},
      {U"<https://a.b>", "7" + std::string(11, '5') + "7"},
      {U"<div class=\"a\">", "7777" "666666" "6" "7" "6" "7" "7"},
      {U"a < b > c", "000000000"},
      {U"[text](dest)", "744447755557"},
      {U"x](y)", "00757"},
      {U"[a [b] c](d)", "744444447757"},
      {U"see[^1] ok", "0007777000"},
      {U"[label]: x\n[label] y", "7777777000" "0" "000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classes(c.text), c.expected) << utf8_of(c.text);
  }
  // A tab counts as a full indent, like four spaces, so no fence opens.
  EXPECT_EQ(classes(U"\t```\nx"), "000000");
  EXPECT_TRUE(scan_markdown_structure(U"").empty());
  std::u32string far = U"<a" + std::u32string(4095, U'x') + U">";
  EXPECT_EQ(scan_markdown_structure(far).front(), StructureClass::plain);  // ">" at distance 4,097
  // The ">" sits at index 2 + 4,094 = 4,096, the farthest distance still accepted.
  std::u32string near = U"<a" + std::u32string(4094, U'x') + U">";
  EXPECT_EQ(scan_markdown_structure(near).front(), StructureClass::delimiter);
}

TEST(RedactionMarkdownChecks, PreviewChecks) {
  const std::string fence = "Close the Markdown code or graph fence before previewing.";
  const std::string link = "Close the Markdown link destination before previewing.";
  const std::string unique = "Markdown footnote definitions must have unique labels.";
  const std::string missing =
      "A Markdown footnote has no matching source definition. Repair the reference or definition before previewing.";
  // After C++ unescaping, one backslash before a footnote reference disables it, while two are an
  // escaped backslash and leave the reference live. A line break inside a link destination counts
  // as unclosed.
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"```\ncode", fence},
      {"    ```\ncode\n```", std::nullopt},
      {"~~~\r\nx\r\n~~~\r\n", std::nullopt},
      {"[a](b", link},
      {"`[a](b`", std::nullopt},
      {"[a](b\nc)", link},
      {"[^1] text", missing},
      {"\\[^1] text", std::nullopt},
      {"\\\\[^1] text", missing},
      {"[^1]: a\n[^1]: b", unique},
      {"text[^1]\n[^1]: source", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_markdown_for_preview(c.text), c.expected) << c.text;
}

TEST(RedactionMarkdownChecks, Escaping) {
  EXPECT_EQ(escape_markdown_text("a_b*c"), "a\\_b\\*c");
  EXPECT_EQ(escape_markdown_text("x.y 名"), "x.y 名");
  // Added backslashes are not escaped again: eight characters become sixteen.
  EXPECT_EQ(escape_markdown_text("[|]~<>`\\"), "\\[\\|\\]\\~\\<\\>\\`\\\\");
}

}  // namespace
}  // namespace redaction
