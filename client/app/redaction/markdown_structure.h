#pragma once
// What redaction knows of Markdown: a class for every character (ordinary text, code, graph,
// link, tag, syntax), so a replacement never opens or closes a construct; the checks an edited
// export copy must pass before its preview; the escaping of plain text for inline Markdown.
// This is deliberately not a Markdown parser: only fences, code spans, angle brackets, links and
// footnotes are recognised.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace redaction {

enum class StructureClass : uint8_t {
  plain = 0,
  inline_code = 1,
  code_block = 2,
  graph_block = 3,
  link_text = 4,
  link_destination = 5,
  tag_body = 6,
  delimiter = 7,
};

std::vector<StructureClass> scan_markdown_structure(std::u32string_view chars);
// The scan for a `body` surface of an "md" document, nothing otherwise.
std::optional<std::vector<StructureClass>> surface_structure_mask(const core::json::Value& surface,
                                                                  std::u32string_view chars, std::string_view format);

// Nothing when the edited Markdown may be previewed, else the message that says what to repair.
std::optional<std::string> check_markdown_for_preview(std::string_view text);

// A backslash before each of \ [ ] * _ ` < > ~ |.
std::string escape_markdown_text(std::string_view text);

}  // namespace redaction
