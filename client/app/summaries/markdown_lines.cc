/*
 * Builds the small Markdown pieces of a summary: point lines, cards, numbered segments and
 * size-limited text chunks. Point lines feed the bullets and cards, and their text goes through
 * the escaping, so stored text cannot turn into markup. Members of a wrong type are read as absent
 * and leave a gap or an empty string instead of failing.
 */
#include "summaries/markdown_lines.h"

#include <fmt/format.h>

#include "core/unicode.h"
#include "summaries/citation_matching.h"

namespace summaries {

using core::json::member;
using core::json::Value;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

std::string escape_markdown(std::string_view text) {
  constexpr std::string_view kSpecial = "\\`*_{}[]<>#|";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<Value> number_segments(const Value& segments) {
  std::vector<Value> out;
  if (!segments.is_array()) return out;
  uint64_t position = 0;
  for (const auto& segment : segments) {
    Value copy = segment;
    // The position counts segments that have their own id too: ids 7, none, none become 7, 1, 2.
    // An entry that is not an object is copied unchanged but still uses up a position.
    if (!core::json::as_unsigned(member(copy, "id")) && copy.is_object()) copy["id"] = position;
    out.push_back(std::move(copy));
    ++position;
  }
  return out;
}

std::string point_line(const Value& point, bool show_sources) {
  std::string line = escape_markdown(core::json::as_string(member(point, "text")).value_or(""));
  if (!show_sources) return line;
  const Value& ids = member(point, "source_ids");
  if (!ids.is_array()) return line;
  for (const auto& id : ids) {
    if (auto n = core::json::as_unsigned(id)) line += fmt::format(" [S{}]", *n);
  }
  return line;
}

std::string bullet_point_line(const Value& point, bool show_sources) {
  return "- " + point_line(point, show_sources);
}

std::string card_block(const Value& card, bool show_sources, std::string_view prompt_version) {
  const Value& points = member(card, "points");
  std::string lines;
  std::vector<std::string_view> point_texts;
  if (points.is_array()) {
    for (const auto& point : points) {
      auto text = core::json::as_string(member(point, "text"));
      if (!text) continue;
      point_texts.push_back(*text);
      // The break is tied to the count of texts, not to whether lines is empty, so an empty first
      // point still keeps its line.
      if (point_texts.size() > 1) lines += '\n';
      lines += point_line(point, show_sources);
    }
  }

  std::string title = core::unicode::collapse_white_space(core::json::as_string(member(card, "title")).value_or(""));
  if (title.empty()) return lines;
  if (prompt_version == kHeadingDedupPromptVersion) {
    std::string lowered_title = core::unicode::to_lower(title);
    // With the title "Budget plan", a point "budget  plan was approved" suppresses the heading:
    // both sides are collapsed and lowercased before the comparison.
    for (auto text : point_texts) {
      if (core::unicode::to_lower(core::unicode::collapse_white_space(text)).starts_with(lowered_title)) return lines;
    }
  }
  return "### " + escape_markdown(title) + "\n\n" + lines;
}

std::vector<TextBlock> chunk_blocks(std::span<const TextBlock> blocks, const SpeakerNamer& name_speakers,
                                    size_t chunk_chars) {
  std::vector<TextBlock> chunks;
  // A step of 0 would keep the loop below from ever advancing.
  if (chunk_chars == 0) chunk_chars = 1;
  for (const auto& block : blocks) {
    // Cutting happens on decoded characters, after naming, so no UTF-8 sequence is split and the
    // size applies to the text with the real names.
    std::u32string chars = core::unicode::decode_utf8(name_speakers(block.text));
    for (size_t at = 0; at < chars.size(); at += chunk_chars) {
      auto run = source_text_run(std::u32string_view(chars).substr(at, chunk_chars), block.source_ids);
      if (run) chunks.push_back({std::move(run->text), std::move(run->source_ids)});
    }
  }
  return chunks;
}

}  // namespace summaries
