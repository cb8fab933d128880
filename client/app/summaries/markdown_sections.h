#pragma once
// The "## " sections of a summary's Markdown, and where a paragraph of it stands, for binding
// visual aids to sections and finding the paragraphs they cover.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace summaries {

struct MarkdownSection {
  std::string heading_line;  // "## ..." with its line feed
  std::string body;
};
struct MarkdownSections {
  std::string preamble;
  std::vector<MarkdownSection> sections;
};

// Lines starting "## " outside fenced blocks start sections; every line keeps its line feed.
MarkdownSections split_markdown_sections(std::string_view text);
// True when exactly one "\n\n" block equals the paragraph, both by line feeds and by white space.
bool markdown_has_unique_block(std::string_view text, std::string_view paragraph);

struct ParagraphLocation {
  size_t index = 0;
  std::string heading;
  bool operator==(const ParagraphLocation&) const = default;
};
// The one "## " section holding the paragraph outside fenced blocks, when the paragraph is unique.
std::optional<ParagraphLocation> locate_covered_paragraph(std::string_view text, std::string_view paragraph);

// The step number 1 to 8 of a label such as "Step 2:", "step two", "第2步", "ステップ2" or "手順2".
std::optional<int> parse_step_label(std::string_view text);

}  // namespace summaries
