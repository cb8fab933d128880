#pragma once
// A strict reader of inline Markdown used to compare item texts: it gives the plain words of a
// line, or nothing for anything it does not fully understand (HTML, images, unclosed markup).
#include <optional>
#include <string>
#include <string_view>

namespace summaries {

// The plain text of one point line; none for headings, list and quote lines, paragraphs and
// anything the inline reader refuses. White space is collapsed.
std::optional<std::string> parse_plain_point_line(std::string_view line);

// Inline Markdown to plain text at the given nesting depth (none beyond 16 levels).
std::optional<std::string> inline_markdown_plain_text(std::string_view text, int depth);

}  // namespace summaries
