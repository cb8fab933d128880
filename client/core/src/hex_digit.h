#pragma once
// The value of one hexadecimal digit (either case), or -1 when `c` is not one. Shared by the JSON
// reader's \u escapes and the UUID parser; core-internal.

namespace core::detail {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace core::detail
