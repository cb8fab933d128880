/*
 * Cuts the text of each surface into ranges and turns each range into a JSON block that records
 * its place, text, hash and type. The ranges run in order from the first character, and what lies
 * between two of them goes into the suffix of the earlier block. Joining original and suffix over
 * the blocks of a surface therefore gives back its full text. Positions index the UTF-32 text, not
 * UTF-8 bytes.
 */
#include "redaction_editor/blocks.h"

#include "core/unicode.h"
#include "redaction/candidates.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;
using core::unicode::is_white_space;

namespace {

bool blank_line(std::u32string_view line) {
  for (char32_t c : line)
    if (!is_white_space(c)) return false;
  return true;
}

// The fence character and its run length at the start of a line (after fewer than four spaces).
std::pair<char32_t, size_t> fence_run(std::u32string_view line) {
  // Only spaces count as indent. Runs of one or two are returned too, so the caller has to test
  // the length; {0, 0} means no fence character.
  size_t at = 0;
  while (at < line.size() && line[at] == U' ') ++at;
  if (at >= 4 || at >= line.size() || (line[at] != U'`' && line[at] != U'~')) return {0, 0};
  const char32_t c = line[at];
  size_t run = 0;
  while (at + run < line.size() && line[at + run] == c) ++run;
  return {c, run};
}

std::string block_type(const Value& surface, std::u32string_view original) {
  const std::string kind = json::member_text(surface, "kind");
  if (kind == "title") return "title";
  if (kind == "cue") return "cue";
  size_t at = 0;
  while (at < original.size() && is_white_space(original[at])) ++at;
  const std::u32string_view rest = original.substr(at);
  // The word must follow the third fence character directly, so a longer fence or a space before
  // mermaid gives code.
  if (rest.starts_with(U"```") || rest.starts_with(U"~~~")) return rest.substr(3).starts_with(U"mermaid") ? "graph" : "code";
  if (rest.starts_with(U"|")) return "table";
  const Value& key = json::member(surface, "key");
  if (key.is_string() && key.get_ref<const std::string&>().find(":sources#") != std::string::npos) return "source";
  return "paragraph";
}

}  // namespace

std::vector<std::pair<size_t, size_t>> block_ranges(std::u32string_view chars, bool markdown) {
  // An empty text still yields the range 0 to 0, so each surface has at least one block.
  if (!markdown || chars.empty()) return {{0, chars.size()}};
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t block_start = 0;
  char32_t fence_char = 0;
  size_t fence_length = 0;
  size_t line_start = 0;
  // A line feed at the very end opens no further line.
  while (line_start < chars.size()) {
    const size_t feed = chars.find(U'\n', line_start);
    const size_t line_end = feed == std::u32string_view::npos ? chars.size() : feed;
    const size_t next = feed == std::u32string_view::npos ? chars.size() : feed + 1;
    const std::u32string_view line = chars.substr(line_start, line_end - line_start);
    const auto [c, run] = fence_run(line);
    if (fence_length > 0) {
      // A closing fence needs the opening character, at least the opening length and nothing but
      // white space after it, so three backticks inside a tilde fence stay content. A fence that
      // never closes runs to the end uncut.
      if (c == fence_char && run >= fence_length) {
        const size_t after = line.find(c) + run;
        if (blank_line(line.substr(after))) fence_char = 0, fence_length = 0;
      }
    } else if (run >= 3) {
      fence_char = c;
      fence_length = run;
    } else if (blank_line(line) && block_start < line_start) {
      // For "a\n\nb" the blank line starts at 2, giving 0 to 2 and then 3 to 4, with the line feed
      // at 2 left for the suffix. A second blank line in a row fails the test above and becomes
      // the start of the next block.
      ranges.emplace_back(block_start, line_start);
      block_start = next;
    }
    line_start = next;
  }
  if (block_start < chars.size()) ranges.emplace_back(block_start, chars.size());
  return ranges;
}

std::vector<Value> build_blocks(std::span<const Value> surfaces, std::string_view format) {
  std::vector<Value> blocks;
  for (const auto& surface : surfaces) {
    const std::u32string chars = redaction::chars_of(json::member_text(surface, "text"));
    const bool markdown = format == "md" && json::text_is(json::member(surface, "kind"), "body");
    const auto ranges = block_ranges(chars, markdown);
    const std::string key_text = json::write_compact(json::member(surface, "key"));
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [start, end] = ranges[i];
      const size_t suffix_end = i + 1 < ranges.size() ? ranges[i + 1].first : chars.size();
      const std::u32string_view view(chars);
      const std::string original = redaction::utf8_of(view.substr(start, end - start));
      Value block = Value::object();
      block["id"] = redaction::sha256_hex(key_text + "|" + std::to_string(i)).substr(0, 20);
      block["surface"] = json::member(surface, "key");
      block["source_start"] = static_cast<uint64_t>(start);
      block["source_end"] = static_cast<uint64_t>(end);
      block["original"] = original;
      block["suffix"] = redaction::utf8_of(view.substr(end, suffix_end - end));
      // Covers original alone, so a change in the suffix does not show in the hash.
      block["source_hash"] = redaction::sha256_hex(original);
      block["type"] = block_type(surface, view.substr(start, end - start));
      for (const char* copied : {"prefix", "index", "start", "end"}) block[copied] = json::member(surface, copied);
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

}  // namespace redaction_editor
