/*
 * Splits sanitized text at characters that are not alphanumeric and adds the runs to the caller's
 * set, dropping whole any run with a CJK character.
 */
#include "summary_generation/word_tokens.h"

#include <algorithm>

#include "core/unicode.h"
#include "summary_generation/text_similarity.h"

namespace summary_generation {

void add_word_tokens(std::string_view text, TokenSet& set) {
  namespace uni = core::unicode;
  std::u32string piece;
  // Lower-casing the run as a whole lets a closing capital sigma take its final form.
  auto flush = [&] {
    if (!piece.empty() && std::none_of(piece.begin(), piece.end(), is_cjk))
      set.insert(uni::to_lower(uni::encode_utf8(piece)));
    piece.clear();
  };
  for (char32_t c : uni::decode_utf8(uni::sanitize_utf8(text))) {
    if (uni::is_alphanumeric(c)) piece += c;
    else flush();
  }
  flush();
}

}  // namespace summary_generation
