#pragma once
// A summary document as one Markdown text: the title, the body with its citation markers turned
// into numbered footnotes (or removed), and a "Sources" section quoting the cited segments; and
// the same body cut into passages for the assistant. Markers inside code, raw HTML, link
// reference definitions, images and ordinary links are left alone. Pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "summaries/markdown_lines.h"

namespace summaries {

struct RenderedMarkdown {
  std::string text;
  size_t sources_at = 0;  // byte length of the part before the sources section
};
RenderedMarkdown render_markdown(const core::json::Value& document, bool include_sources, std::string_view locale);

struct OwnedMarkdown {
  std::string body;
  std::string sources;  // empty when there is no sources section
};
OwnedMarkdown render_markdown_owned(const core::json::Value& document, bool include_sources, std::string_view locale);

inline constexpr std::string_view kUnsupportedExportFormat = "This export format is not supported";
// "md" only (exactly); every other format is refused.
core::Result<std::string> export_summary_text(const core::json::Value& document, std::string_view format,
                                              bool include_sources, std::string_view locale);

// Passages of at most `limit` characters (at least 1) with the ids of the segments they cite.
std::vector<TextBlock> render_markdown_with_sources(const core::json::Value& document, std::string_view locale,
                                                    size_t limit);

// The pieces of the citation scan, exposed for tests.
struct CodeFence {
  char ch = 0;
  size_t length = 0;
  std::string_view rest;
};
std::optional<CodeFence> code_fence_of_line(std::string_view line);
std::unordered_set<std::string> collect_reference_labels(std::string_view text);
// The end of the HTML comment, tag or autolink starting at the "<" at `p`, or none.
std::optional<size_t> raw_html_span_end(std::string_view text, size_t p);
std::optional<uint64_t> parse_segment_link(std::string_view destination);
bool is_source_label(std::string_view text);
std::string normalize_reference_label(std::string_view text);
std::string speaker_label_language(const core::json::Value& document);

}  // namespace summaries
