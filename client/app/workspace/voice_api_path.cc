/*
 * Splits a request path into query and segments, then decodes each segment on its own. Splitting
 * comes first so that an escaped slash cannot create a segment: "a%2Fb/c" gives "a/b" and "c". A
 * bad segment clears `valid` but does not stop the parse.
 */
#include "workspace/voice_api_path.h"

#include <optional>

#include "core/unicode.h"

namespace workspace {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (s[i] == '\0') return std::nullopt;
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the segment: for "%4", i + 2 is 2 and the size is 2, so it is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes, as in "%C3%A9".
  if (!core::unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

VoiceApiPath parse_voice_api_path(std::string_view path) {
  VoiceApiPath out;
  const size_t q = path.find('?');
  // Without a "?" `q` is npos, and substr then takes the whole path.
  out.path_part = std::string(path.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(path.substr(q + 1));
  auto add = [&out](std::string_view raw) {
    if (auto decoded = percent_decoded(raw)) return out.segments.push_back(std::move(*decoded));
    // Kept as sent so the route still has its shape; the router refuses the path before any route.
    out.valid = false;
    out.segments.emplace_back(raw);
  };
  size_t start = 0;
  for (;;) {
    const size_t slash = out.path_part.find('/', start);
    if (slash == std::string::npos) {
      add(std::string_view(out.path_part).substr(start));
      break;
    }
    add(std::string_view(out.path_part).substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace workspace
