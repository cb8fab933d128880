/*
 * Decodes, repairs, classifies and case-maps UTF-8 text with ICU, independently of the user's
 * language. Most text functions run on one decoding loop that hands each character and its byte
 * range to a callback, with -1 for an invalid sequence. Each caller decides what that means:
 * replace it, reject the text, or keep the bytes. Case mapping repairs its input first, while
 * trimming and white space collapsing pass invalid bytes through.
 */
#include "core/unicode.h"

#include <cstdlib>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace core::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The root locale: no language-specific rules (Turkish dotless i and the like).
constexpr const char* kRootLocale = "";

// Surrogates, 0xD800 to 0xDFFF, are halves of UTF-16 pairs and have no valid UTF-8 form.
bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void append_utf8(std::string& out, char32_t c) {
  if (!is_scalar(c)) c = kReplacement;
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  // This macro does no checking of its own, so the replacement above must come first.
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

// Calls f(code point, start, end) for each character; an invalid sequence arrives as -1 and covers
// the maximal ill-formed subpart, which is what U+FFFD replaces.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past the character or invalid sequence, so the loop advances even on bad bytes.
    U8_NEXT(s, i, n, c);
    if (!f(c, static_cast<size_t>(start), static_cast<size_t>(i))) return;
  }
}

// If ICU reports a failure, the result is the repaired text with its case unchanged, not an error.
template <class Mapper>
std::string map_case(std::string_view text, Mapper mapper) {
  const std::string clean = sanitize_utf8(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(clean.size()));
  UErrorCode status = U_ZERO_ERROR;
  mapper(kRootLocale, 0, icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())), sink, nullptr,
         status);
  if (U_FAILURE(status)) return clean;
  return out;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Enough for any input, since each character takes at least one byte.
  out.reserve(text.size());
  for_each_char(text, [&](UChar32 c, size_t, size_t) {
    out += c < 0 ? kReplacement : static_cast<char32_t>(c);
    return true;
  });
  return out;
}

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_char(bytes, [&](UChar32 c, size_t start, size_t end) {
    if (c < 0) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(start, end - start));
    }
    return true;
  });
  return out;
}

// Checks only lead bytes and the number of continuation bytes. It accepts sequences that
// is_valid_utf8 rejects, such as the overlong C0 80 or the surrogate ED A0 80.
bool has_utf8_shape(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// An unset variable and one with invalid UTF-8 both give nullopt; a variable set to nothing gives
// an empty string.
std::optional<std::string> text_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_char(bytes, [&](UChar32 c, size_t, size_t) {
    valid = c >= 0;
    return valid;
  });
  return valid;
}

// An invalid sequence counts as one, matching the length of what decode_utf8 returns.
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for_each_char(text, [&](UChar32, size_t, size_t) {
    ++count;
    return true;
  });
  return count;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Wider than decimal digits: Roman numeral characters and fractions such as ½ count too.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

// Returns a string because one character can become several: U+0130 gives `i` followed by the
// combining dot U+0307. A value that is not a scalar comes back unchanged.
std::u32string full_lowercase(char32_t c) {
  if (!is_scalar(c)) return std::u32string(1, c);
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 cp = s.char32At(i);
    out += static_cast<char32_t>(cp);
    // ICU strings are UTF-16, so a character above U+FFFF takes two units.
    i += U16_LENGTH(cp);
  }
  return out;
}

std::string to_lower(std::string_view text) {
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

std::string_view trim(std::string_view text) {
  // The text size stands for "nothing found yet", as no character can start there. For " a b " the
  // scan ends with first 1 and last 4, giving "a b".
  size_t first = text.size();
  size_t last = 0;
  for_each_char(text, [&](UChar32 c, size_t start, size_t end) {
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      if (first == text.size()) first = start;
      last = end;
    }
    return true;
  });
  // Blank text gives an empty view positioned at the end of the input.
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for_each_char(text, [&](UChar32 c, size_t start, size_t end) {
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      // Only notes the space: a leading run is dropped because `out` is still empty, and a
      // trailing one because no later character writes it.
      pending_space = !out.empty();
      return true;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, end - start));
    return true;
  });
  return out;
}

}  // namespace core::unicode
