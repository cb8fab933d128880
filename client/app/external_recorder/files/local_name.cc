/*
 * Builds a usable file name from an arbitrary requested one in a fixed order: replace refused
 * characters, cut at the byte limit, trim the ends, then guard against device names. Trimming
 * follows the cut because the cut can expose a new trailing dot or space.
 */
#include "external_recorder/files/local_name.h"

#include <array>

#include "core/unicode.h"

namespace external_recorder::files {

namespace {

bool replaced_in_local_name(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

bool is_reserved_device_name(const std::string& upper) {
  static constexpr std::array<std::string_view, 7> kFixed = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};
  for (auto fixed : kFixed)
    if (upper == fixed) return true;
  for (std::string_view prefix : {"COM", "LPT"}) {
    if (!upper.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(upper).substr(prefix.size());
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // These are the superscript digits one, two and three, each two bytes in UTF-8, so the
    // single-byte test above misses them. "COM10" matches neither test and stays allowed.
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

}  // namespace

std::string local_file_name(std::string_view requested) {
  std::u32string kept;
  size_t bytes = 0;
  for (char32_t c : core::unicode::decode_utf8(requested)) {
    if (replaced_in_local_name(c)) c = U'_';
    const size_t width = core::unicode::encode_utf8(c).size();
    // Stops at a whole character: with 159 bytes kept, a two-byte character ends the loop instead
    // of being split.
    if (bytes + width > kLocalNameMaxBytes) break;
    bytes += width;
    kept.push_back(c);
  }
  size_t begin = 0, end = kept.size();
  auto trimmed = [](char32_t c) { return c == U'.' || core::unicode::is_white_space(c); };
  while (begin < end && trimmed(kept[begin])) ++begin;
  while (end > begin && trimmed(kept[end - 1])) --end;
  if (begin == end) return "Recording.bin";
  const std::string text = core::unicode::encode_utf8(std::u32string_view(kept).substr(begin, end - begin));
  // Only the part before the first dot decides, with spaces before that dot dropped: "con .txt"
  // gives "CON" and becomes "_con .txt".
  std::string first = text.substr(0, text.find('.'));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  if (is_reserved_device_name(core::unicode::to_upper(first))) return "_" + text;
  return text;
}

}  // namespace external_recorder::files
