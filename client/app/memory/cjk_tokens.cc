/*
 * Decodes UTF-8 text and re-encodes each code point from U+3400 to U+9FFF as its own token,
 * repeats included.
 */
#include "memory/cjk_tokens.h"

#include "core/unicode.h"

namespace memory {

std::vector<std::string> collect_cjk_ideographs(std::string_view text) {
  std::vector<std::string> tokens;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (c >= 0x3400 && c <= 0x9FFF) tokens.push_back(core::unicode::encode_utf8(c));
  }
  return tokens;
}

}  // namespace memory
