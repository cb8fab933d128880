#pragma once
// The text of a URL as a standard URL parser would read it, for URL parsers that refuse what it
// tidies: leading and trailing C0 controls and spaces dropped, tabs and newlines removed anywhere,
// for the network schemes with a host (http, https, ws, wss, ftp) backslashes before the query taken
// as slashes and any run of slashes after the scheme read as "//", and the characters that the
// standard percent-encodes in the path, query and fragment (spaces, quotes, angle brackets, controls,
// bytes past ASCII and the like) percent-encoded. The host is left as written.
#include <array>
#include <string>
#include <string_view>

namespace core::url_text {

namespace detail {

inline bool is_c0_or_above_ascii(unsigned char c) { return c < 0x20 || c > 0x7e; }

inline void put_encoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

inline bool special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 5> kSpecial{"http", "https", "ws", "wss", "ftp"};
  std::string lower(scheme);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view s : kSpecial)
    if (lower == s) return true;
  return false;
}

// The scheme's length when the text starts with one followed by ':', else 0.
inline size_t scheme_length(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

}  // namespace detail

inline std::string as_parsed(std::string_view input) {
  using namespace detail;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go wherever they are.
  size_t first = 0, last = input.size();
  while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
  std::string text;
  text.reserve(last - first);
  for (char c : input.substr(first, last - first))
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

  const size_t scheme_end = scheme_length(text);
  if (scheme_end == 0) return text;
  const bool special = special_scheme(std::string_view(text).substr(0, scheme_end));
  std::string out = text.substr(0, scheme_end + 1);
  size_t i = scheme_end + 1;
  const auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (i < text.size() && slash(text[i])) ++i;
    out += "//";
  } else if (text.compare(i, 2, "//") == 0) {
    out += "//";
    i += 2;
  } else {
    return text;  // an opaque path: nothing more to tidy here
  }
  // The authority runs to the first slash, "?" or "#" and is left as written.
  while (i < text.size() && !slash(text[i]) && text[i] != '?' && text[i] != '#') out.push_back(text[i++]);
  enum class Part { Path, Query, Fragment } part = Part::Path;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (part == Part::Path && c == '?') {
      part = Part::Query;
      out.push_back('?');
      continue;
    }
    if (part != Part::Fragment && c == '#') {
      part = Part::Fragment;
      out.push_back('#');
      continue;
    }
    bool encode = is_c0_or_above_ascii(c) || c == ' ' || c == '"' || c == '<' || c == '>';
    switch (part) {
      case Part::Path:
        if (special && c == '\\') {
          out.push_back('/');
          continue;
        }
        encode = encode || c == '`' || c == '{' || c == '}';
        break;
      case Part::Query: encode = encode || (special && c == '\''); break;
      case Part::Fragment: encode = encode || c == '`'; break;
    }
    if (encode)
      put_encoded(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace core::url_text
