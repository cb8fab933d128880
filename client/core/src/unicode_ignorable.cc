#include "core/unicode_ignorable.h"

#include <unicode/uchar.h>

namespace core::unicode {

bool is_default_ignorable(char32_t c) {
  // Plain ASCII holds none: the common text costs no property look-up.
  if (c < 0x80) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

std::u32string without_default_ignorables(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text)
    if (!is_default_ignorable(c)) out += c;
  return out;
}

}  // namespace core::unicode
