/*
 * Reduces one line of inline Markdown to its plain words, or gives nothing as soon as a construct
 * cannot be read with certainty. The line reader trims, rejects block-level openings and hands the
 * rest to a left-to-right scanner, which calls itself on link labels and emphasised text with the
 * depth raised by one. A refusal at any level travels up and refuses the whole line, so a caller
 * does not receive a partly converted text.
 */
#include "summaries/plain_text.h"

#include <cstdint>

#include "core/unicode.h"
#include "summaries/markdown_lines.h"

namespace summaries {

namespace {

constexpr int kMaxDepth = 16;
// Counted after the optional sign, with leading zeros included, so nine digits are refused even
// for a small value.
constexpr size_t kMaxEntityDigits = 8;

bool is_ascii_punct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The entity's text between "&" and ";".
std::optional<std::string> decode_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  if (name.empty() || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  // A plus sign is accepted after the base mark, so "#+65" and "#x+41" both give "A".
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty() || name.size() > kMaxEntityDigits) return std::nullopt;
  uint32_t value = 0;
  for (char c : name) {
    const int d = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);  // 8 digits fit in 32 bits
  }
  // Refuses numbers beyond the last Unicode code point and the surrogate range, which has no UTF-8
  // form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return core::unicode::encode_utf8(static_cast<char32_t>(value));
}

// Position of the bracket closing the one at `open`, nesting and escapes counted, within `reach`.
std::optional<size_t> closing_bracket(std::string_view text, size_t open, char opening, char closing) {
  int nesting = 0;
  // Bounds the search, so a line full of unmatched brackets does not cause a scan to its end for
  // each one.
  const size_t limit = std::min(text.size(), open + 1 + kBracketReach);
  for (size_t i = open + 1; i < limit; ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\n' || c == '\r') {
      return std::nullopt;
    } else if (c == opening) {
      ++nesting;
    } else if (c == closing) {
      // In "[a[b]c]" the bracket at 4 only undoes the nesting from 2, and the one at 6 is
      // returned.
      if (nesting == 0) return i;
      --nesting;
    }
  }
  return std::nullopt;
}

size_t run_length(std::string_view text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && text[at + n] == text[at]) ++n;
  return n;
}

// Steps back over UTF-8 continuation bytes to decode one whole character; 0 stands for the start
// of the text.
char32_t code_point_before(std::string_view text, size_t at) {
  if (at == 0) return 0;
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const std::u32string cp = core::unicode::decode_utf8(text.substr(start, at - start));
  return cp.empty() ? 0 : cp.front();
}

char32_t code_point_at(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  const std::u32string cp = core::unicode::decode_utf8(text.substr(at, end - at));
  return cp.empty() ? 0 : cp.front();
}

bool is_space(char32_t c) { return core::unicode::is_white_space(c); }

}  // namespace

std::optional<std::string> inline_markdown_plain_text(std::string_view text, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  // Checked before escapes are read, so even a backslashed "<" refuses the text; an angle bracket
  // reaches the output only through an entity.
  if (text.find_first_of("<>\r\n") != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '&') {
      const size_t semi = text.find(';', i + 1);
      // A bare ampersand is not taken literally: "R&D" gives nothing.
      if (semi == std::string_view::npos) return std::nullopt;
      auto decoded = decode_entity(text.substr(i + 1, semi - i - 1));
      if (!decoded) return std::nullopt;
      out += *decoded;
      i = semi + 1;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      if (is_ascii_punct(static_cast<unsigned char>(text[i + 1]))) {
        out.push_back(text[i + 1]);
        i += 2;
      } else {
        // Before a letter, digit or space the backslash is ordinary text, and the character after
        // it is read on the next turn.
        out.push_back('\\');
        ++i;
      }
    } else if (c == '!') {
      if (i + 1 < text.size() && text[i + 1] == '[') return std::nullopt;
      out.push_back('!');
      ++i;
    } else if (c == '[') {
      auto close = closing_bracket(text, i, '[', ']');
      if (!close) return std::nullopt;
      // A link keeps its converted label and loses its destination. Brackets without one, such as
      // "[S12]", are copied verbatim with their contents uninterpreted.
      if (*close + 1 < text.size() && text[*close + 1] == '(') {
        auto paren = closing_bracket(text, *close + 1, '(', ')');
        if (!paren) return std::nullopt;
        auto inner = inline_markdown_plain_text(text.substr(i + 1, *close - i - 1), depth + 1);
        if (!inner) return std::nullopt;
        out += *inner;
        i = *paren + 1;
      } else {
        out.append(text.substr(i, *close + 1 - i));
        i = *close + 1;
      }
    } else if (c == '`') {
      const size_t n = run_length(text, i);
      const size_t content = i + n;
      const size_t limit = std::min(text.size(), content + kCodeSpanReach);
      size_t j = content, end = std::string_view::npos;
      while (j < limit) {
        if (text[j] != '`') {
          ++j;
          continue;
        }
        // The run is measured and skipped whole, so only one of equal length closes the span:
        // "``a`b``" gives "a`b".
        const size_t m = run_length(text, j);
        if (m == n) {
          end = j;
          break;
        }
        j += m;
      }
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view code = text.substr(content, end - content);
      // One space is taken from each end unless the code is all spaces, which lets "`` `a` ``"
      // give "`a`" with its backticks.
      if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
          code.find_first_not_of(' ') != std::string_view::npos)
        code = code.substr(1, code.size() - 2);
      out.append(code);
      i = end + n;
    } else if (c == '*' || c == '_' || c == '~') {
      const size_t n = run_length(text, i);
      if (c == '~' && n != 2) return std::nullopt;
      // Underscores between letters or digits are part of a word, so "snake_case" passes
      // unchanged.
      if (c == '_' && core::unicode::is_alphanumeric(code_point_before(text, i)) &&
          core::unicode::is_alphanumeric(code_point_at(text, i + n))) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      const size_t content = i + n;
      size_t j = content, end = std::string_view::npos;
      while (j < text.size()) {
        // An escaped mark cannot close the emphasis. The step may pass the end of the text, which
        // the loop condition handles.
        if (text[j] == '\\') {
          j += 2;
          continue;
        }
        if (text[j] != c) {
          ++j;
          continue;
        }
        // In "**a *b* c**" the single marks are passed over and the final pair closes, leaving "a
        // *b* c" for the nested call.
        const size_t m = run_length(text, j);
        if (m == n) {
          end = j;
          break;
        }
        j += m;
      }
      if (end == std::string_view::npos || end == content) return std::nullopt;
      const std::string_view inner = text.substr(content, end - content);
      // Emphasis may not begin or end with white space, so "2 * 3 * 4" is refused instead of
      // losing its asterisks.
      if (is_space(code_point_at(inner, 0)) || is_space(code_point_before(inner, inner.size()))) return std::nullopt;
      auto converted = inline_markdown_plain_text(inner, depth + 1);
      if (!converted) return std::nullopt;
      out += *converted;
      i = end + n;
    } else {
      // Bytes of multi-byte characters pass through here one by one, since the marks tested above
      // are all ASCII.
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> parse_plain_point_line(std::string_view line) {
  const std::string_view t = core::unicode::trim(line);
  // A "* item" line needs no test of its own: the inline reader finds no closing mark, or finds
  // inner text that starts with a space, and refuses both.
  if (t.starts_with('#') || t.starts_with('-') || t.starts_with('>') || t.starts_with("+ ")) return std::nullopt;
  if (t.find("\n\n") != std::string_view::npos) return std::nullopt;
  auto plain = inline_markdown_plain_text(t, 0);
  if (!plain) return std::nullopt;
  std::string collapsed = core::unicode::collapse_white_space(*plain);
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

}  // namespace summaries
