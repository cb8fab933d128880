/*
 * Cuts Markdown into its level-two sections, reports which section holds a given paragraph, and
 * reads step numbers from labels. Splitting feeds each line through a fence tracker, so a heading
 * look-alike inside a code block stays body text. Locating a paragraph first requires it to be
 * unique among the blank-line blocks of the whole text, then searches the section bodies with
 * fenced lines masked. The line and block helpers return views, so the text they were given must
 * outlive the result.
 */
#include "summaries/markdown_sections.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace summaries {

namespace {

// Only a carriage return directly before a line feed is dropped; a lone one stays as text.
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Each view keeps its line feed, so joining the views gives back the text. Empty text gives no
// lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Tracks fenced blocks line by line: open() reports a line that opens one, close() one that ends it.
struct FenceTracker {
  // Zero means outside a fence; otherwise this is the opening character, and length is the
  // shortest run that can close it.
  char mark = 0;
  size_t length = 0;

  static std::pair<char, size_t> fence_of(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    // Runs of one or two marks are reported as well; step() applies the minimum of three.
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return {0, 0};
    const char c = line[i];
    size_t n = 0;
    while (i + n < line.size() && line[i + n] == c) ++n;
    return {c, n};
  }
  // True when the line belongs to a fenced block (its fences included).
  bool step(std::string_view line) {
    auto [c, n] = fence_of(line);
    if (mark == 0) {
      if (n >= 3) {
        mark = c;
        length = n;
        return true;
      }
      return false;
    }
    // A block opened by four backticks is not ended by three, by tildes, or by four backticks
    // followed by words.
    if (c == mark && n >= length) {
      size_t i = 0;
      while (i < line.size() && line[i] == ' ') ++i;
      if (core::unicode::is_blank(line.substr(i + n))) mark = 0;
    }
    return true;
  }
};

std::string_view trim_lf(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> blocks_of(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t start = 0;
  while (true) {
    // Three line feeds in a row leave one on the next block: "a\n\n\nb" gives "a" and "\nb", so
    // callers trim before comparing.
    const size_t at = text.find("\n\n", start);
    if (at == std::string_view::npos) {
      blocks.push_back(text.substr(start));
      return blocks;
    }
    blocks.push_back(text.substr(start, at - start));
    start = at + 2;
  }
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

MarkdownSections split_markdown_sections(std::string_view text) {
  MarkdownSections out;
  FenceTracker fence;
  for (std::string_view line : lines_of(text)) {
    const bool fenced = fence.step(line);
    if (!fenced && line.starts_with("## ")) {
      out.sections.push_back({std::string(line), {}});
      continue;
    }
    (out.sections.empty() ? out.preamble : out.sections.back().body) += line;
  }
  return out;
}

bool markdown_has_unique_block(std::string_view text, std::string_view paragraph) {
  const std::string body = lf_only(text);
  const auto blocks = blocks_of(body);
  size_t by_lf = 0, by_space = 0;
  for (std::string_view b : blocks) by_lf += trim_lf(b) == trim_lf(paragraph);
  if (by_lf != 1) return false;
  // The looser count catches near copies: with blocks "A" and " A ", the paragraph "A" counts once
  // by line feeds but twice here, so it is not unique.
  for (std::string_view b : blocks) by_space += core::unicode::trim(b) == core::unicode::trim(paragraph);
  return by_space == 1;
}

std::optional<ParagraphLocation> locate_covered_paragraph(std::string_view text, std::string_view paragraph) {
  if (!markdown_has_unique_block(text, paragraph)) return std::nullopt;
  const std::string body = lf_only(text);
  const MarkdownSections split = split_markdown_sections(body);
  const std::string_view wanted = trim_lf(paragraph);
  std::optional<ParagraphLocation> found;
  for (size_t i = 0; i < split.sections.size(); ++i) {
    // Fenced lines are blanked out so a paragraph inside a code block is not found.
    std::string visible;
    FenceTracker fence;
    // The placeholder keeps fenced lines non-empty. Blank ones would form a "\n\n" and make text
    // that touches a fence look like a block of its own.
    for (std::string_view line : lines_of(split.sections[i].body)) visible += fence.step(line) ? "\x01\n" : line;
    bool here = false;
    for (std::string_view b : blocks_of(visible)) here = here || trim_lf(b) == wanted;
    if (!here) continue;
    // Two hits are possible despite the check above: in "## A\n\nX\n\n## B\nX" the second X shares
    // a block with its heading in the full text, but stands alone in its section body.
    if (found) return std::nullopt;
    std::string_view heading = std::string_view(split.sections[i].heading_line).substr(3);
    while (!heading.empty() && core::unicode::is_blank(heading.substr(heading.size() - 1))) heading.remove_suffix(1);
    found = ParagraphLocation{i, std::string(heading)};
  }
  return found;
}

std::optional<int> parse_step_label(std::string_view text) {
  static constexpr std::string_view kWords[] = {"one", "two", "three", "four", "five", "six", "seven", "eight"};
  std::string t(core::unicode::trim(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto matches = [&](const std::string& label) {
    if (!std::string_view(t).starts_with(label)) return false;
    const std::string_view rest = std::string_view(t).substr(label.size());
    if (rest.empty()) return true;
    // "Step 2.1" is a sub-step and gives no number, while "Step 2. Mix" gives 2.
    if (rest[0] == '.' && rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9') return false;
    // Stops "step 1" from matching "step 12". Bytes outside ASCII are accepted as the end of a
    // label.
    return !ascii_alnum(rest[0]);
  };
  for (int n = 1; n <= 8; ++n) {
    for (const std::string& label : {fmt::format("step {}", n), fmt::format("step {}", kWords[n - 1]),
                                     fmt::format("第{}步", n), fmt::format("ステップ{}", n), fmt::format("手順{}", n)})
      if (matches(label)) return n;
  }
  return std::nullopt;
}

}  // namespace summaries
