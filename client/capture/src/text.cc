/*
 * Copies text out as malloc'd C strings and reads C strings in as sanitised UTF-8.
 */
#include <cstring>
#include <string>

#include "core/unicode.h"
#include "operations.h"

namespace capture {

// The copy ends at the first NUL in the text.
char* dup_text(const std::string& text) noexcept { return ::strdup(text.c_str()); }

std::optional<std::string> read_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return core::unicode::sanitize_utf8(text);
}

}  // namespace capture
