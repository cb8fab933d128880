#pragma once
// Spans of the live translation worker counted per alphanumeric character.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace live_translation {

// Number of alphanumeric characters of a text.
size_t alphanumeric_count(std::string_view text);

// For each (text, span) item in order, one copy of its span per alphanumeric character of the text.
template <class Span>
std::vector<Span> alphanumeric_spans(std::span<const std::pair<std::string, Span>> items) {
  std::vector<Span> spans;
  for (const auto& [text, span] : items) spans.insert(spans.end(), alphanumeric_count(text), span);
  return spans;
}

}  // namespace live_translation
