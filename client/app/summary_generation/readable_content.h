#pragma once
// Whether a model text carries something a reader can use: not JSON, not an event stream, not
// only headings, and at least two letters or digits.
#include <string>
#include <string_view>
#include <vector>

namespace summary_generation {

bool is_readable_content(std::string_view text);

// The text without "[S…]" citation spans, "[ ]"/"[x]"/"[X]" boxes and the ballot-box characters,
// trimmed.
std::string marker_free_text(std::string_view text);

// The readable-line test of fallback runs: some line of the Markdown, once markers, list prefixes,
// heading underlines, markup lines and chat role lines are set aside, is readable content.
bool markdown_has_readable_line(std::string_view markdown);

// Splits at "\n", dropping one "\r" before each line end; a text ending in "\n" gives no empty
// last line only when `drop_final_empty` is set.
std::vector<std::string_view> split_lines(std::string_view text, bool drop_final_empty = false);

}  // namespace summary_generation
