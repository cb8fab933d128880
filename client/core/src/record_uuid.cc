/*
 * Explains why a text is not a UUID, checking in a fixed order and returning the first complaint:
 * encoding, wrapper, characters, hyphen count, group lengths. Braces or the URN prefix are
 * stripped first, and later positions and lengths refer to what remains. It has no success value,
 * so text that passes each check still gets a general message.
 */
#include "core/record_uuid.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/unicode.h"

namespace core::json {

std::string uuid_parse_error(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return "invalid UTF-8";
  std::string_view body = text;
  size_t offset = 0;
  bool simple = true;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    simple = false;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
    simple = false;
  }

  // The first character that cannot be part of a UUID, counted in characters from 1.
  size_t hyphens = 0;
  std::array<size_t, 4> group_ends{};
  for (size_t i = 0; i < body.size();) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > 1 || (c != '-' && !std::isxdigit(c))) {
      // Everything accepted before this point is one-byte ASCII, so the byte index equals the
      // character index. For `urn:uuid:g`, i is 0 and offset 9, giving position 10.
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          body.substr(i, len), i + offset + 1);
    }
    if (c == '-') {
      if (hyphens < group_ends.size()) group_ends[hyphens] = i;
      ++hyphens;
    }
    i += len;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);

  constexpr std::array<size_t, 5> kStarts = {0, 9, 14, 19, 24};
  constexpr std::array<size_t, 5> kLengths = {8, 4, 4, 4, 12};
  for (size_t g = 0; g < 4; ++g) {
    // Earlier groups have already matched, so one hyphen position proves this group's length. A
    // first hyphen at 7 instead of 8 reports group 0 with 7 found.
    if (group_ends[g] != kStarts[g + 1] - 1) {
      const size_t start = g == 0 ? 0 : group_ends[g - 1] + 1;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g],
                         group_ends[g] - start);
    }
  }
  // Cannot underflow: the fourth hyphen sits at 23, so the body has at least 24 characters.
  if (body.size() - kStarts[4] != kLengths[4]) {
    return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - kStarts[4]);
  }
  return "failed to parse a UUID";
}

}  // namespace core::json
