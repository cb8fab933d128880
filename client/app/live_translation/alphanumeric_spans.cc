/*
 * Counts decoded characters rather than bytes, so counts from word texts and utterance texts can
 * be compared.
 */
#include "live_translation/alphanumeric_spans.h"

#include "core/unicode.h"

namespace live_translation {

size_t alphanumeric_count(std::string_view text) {
  size_t count = 0;
  for (char32_t c : core::unicode::decode_utf8(text)) count += core::unicode::is_alphanumeric(c) ? 1 : 0;
  return count;
}

}  // namespace live_translation
