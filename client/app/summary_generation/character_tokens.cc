/*
 * Adds each distinct letter or digit of a text, lower-cased, to the caller's set: "Aba 1"
 * contributes "a", "b" and "1".
 */
#include "summary_generation/character_tokens.h"

#include "core/unicode.h"

namespace summary_generation {

void add_character_tokens(std::string_view text, TokenSet& set) {
  for (char32_t c : core::unicode::decode_utf8(text)) {
    const bool ascii_alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (c < 0x80 ? !ascii_alnum : !core::unicode::is_alphanumeric(c)) continue;
    set.insert(core::unicode::encode_utf8(core::unicode::full_lowercase(c)));
  }
}

}  // namespace summary_generation
