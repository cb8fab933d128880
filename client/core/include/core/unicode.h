#pragma once
// Unicode text rules over UTF-8 (ICU underneath). "Character" means a Unicode scalar value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::unicode {

// Decodes UTF-8; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(char32_t c);
std::string encode_utf8(std::u32string_view text);
// Replaces invalid UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Only the byte pattern of UTF-8: each lead byte followed by its continuation bytes. Unlike
// is_valid_utf8 it lets overlong forms, surrogates and values past U+10FFFF through; the file
// scans use it to pass over names that cannot be text at all.
bool has_utf8_shape(std::string_view bytes);
size_t scalar_count(std::string_view text);
// An environment variable as text: nothing when it is unset or not valid UTF-8.
std::optional<std::string> text_env(const char* name);

bool is_alphabetic(char32_t c);      // the Alphabetic property
bool is_numeric(char32_t c);         // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);     // the White_Space property
// Full lower-case mapping (one to three characters).
std::u32string full_lowercase(char32_t c);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// Splits at Unicode white space, drops empty pieces, joins with single spaces.
std::string collapse_white_space(std::string_view text);

}  // namespace core::unicode
