/*
 * Keeps ASCII letters, digits and "-" and puts "_" for the rest, using the UTF-8 lead byte to step
 * over a whole character; different texts can thus give the same part.
 */
#include "local_ai_runtime_packages/name_parts.h"

namespace local_ai_runtime_packages {

std::string sanitize_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? static_cast<char>(c) : '_';
    // One "_" per character, however long its UTF-8 form (an invalid byte counts as one).
    size_t len = 1;
    if (c >= 0xF0 && c < 0xF8) len = 4;
    else if (c >= 0xE0) len = c < 0xF0 ? 3 : 1;
    else if (c >= 0xC2) len = 2;
    // Skips only continuation bytes really present: for 0xE2 followed by "a", `len` drops to 1 and
    // "a" is kept.
    for (size_t k = 1; k < len; ++k)
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = k;
        break;
      }
    i += len;
  }
  return out;
}

}  // namespace local_ai_runtime_packages
