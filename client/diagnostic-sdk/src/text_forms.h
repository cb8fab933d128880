#pragma once
// Small ASCII helpers the model's files share.
#include <string>
#include <string_view>

namespace diagnostic_sdk::detail {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
inline bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Every character a hexadecimal digit (lower case only when asked).
inline bool hex_text(std::string_view s, bool lower_only = false) {
  for (char c : s) {
    if (!is_hex_digit(c)) return false;
    if (lower_only && c >= 'A' && c <= 'F') return false;
  }
  return true;
}

}  // namespace diagnostic_sdk::detail
